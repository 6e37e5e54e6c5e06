#pragma once
// The options document of a FusionCompute backup job, kept whole as parsed.
#include "backup/fusioncompute/agent/job/json_job_document.h"

namespace fusioncompute {

class Backup_Options : public JSON_Job_Options {};

} // namespace fusioncompute
