#pragma once
// Job alerts: failures that the backup server shows to the user.
#include "platform/job/job.h"

// Keeps an alert on the job and prints it (LM_WARNING) with its secrets masked. False when `job` is null: there is
// nowhere to keep it.
bool write_job_alert(const Job* job, int level, int code, int flags,
                     const json_spirit::Value& params, int count);
