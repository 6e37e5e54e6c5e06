#pragma once
// The source document of a FusionCompute backup job ("entries", "id", ...), kept whole as
// parsed; its top-level "id" and "name" are also the Job_Source's.
#include "backup/fusioncompute/agent/job/json_job_document.h"

namespace fusioncompute {

class Backup_Source : public JSON_Job_Source {};

} // namespace fusioncompute
