#pragma once
// Job alerts: failures that the backup server shows to the user.
#include "platform/job/job.h"

#include <string>

// Keeps an alert on the job and prints it (LM_WARNING) with its secrets masked. False when `job` is null: there is
// nowhere to keep it.
bool write_job_alert(const Job* job, int level, int code, int flags,
                     const json_spirit::Value& params, int count);

// Alert parameters that name a VM and why it failed: [vm, reason], as job_alert_text.h reads
// them; the reason is left out when empty.
json_spirit::Value job_alert_params(const std::string& vm, const std::string& reason);
