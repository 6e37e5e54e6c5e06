#pragma once
// Where alerts go when the backup server's alert service cannot be reached from this process:
// one JSON line per alert, {"error_id", "params", "count", "time"}, appended to
// "/var/opt/varnel/orbane3/$COMPONENT/act/job/<job definition id>/alerts", next to the job's
// activity file, for the agent to forward.
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <string>

// The alert file of a job definition; empty for an id that may not become a path name.
std::string job_alert_file_path(const std::string& def_id);

// Appends one alert line (one write, O_APPEND, so lines of several processes never mix). False
// when the id is refused or the file cannot be written.
bool append_job_alert_file(const std::string& def_id, std::int64_t error_id,
                           const json_spirit::Value& params, int count);
