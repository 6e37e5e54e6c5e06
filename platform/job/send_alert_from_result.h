#pragma once
// Alerts that a servant hands back inside its result, passed on to the job's alerts.
//
// A result may carry "alerts": an array of {"error_id": <64-bit error identifier>,
// "params": <any JSON, absent: null>, "count": <int, absent: 1>}, the shape the backup server's
// alert service takes. An error identifier holds the error level in its top four bits, flags
// in bits 20 to 27 and the code in its low 20 bits (0x70000032200000NN: level 7, code NN).
#include "platform/job/job.h"
#include "platform/json/json_spirit_value.h"

// Writes every well-formed alert of `result` through write_job_alert; elements that are not
// such objects are skipped with a warning. Returns the number written (0 for a null job or a
// result without alerts).
int send_alert_from_result(const Job* job, const json_spirit::Object& result);
