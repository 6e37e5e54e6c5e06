#pragma once
// The options document of a FusionCompute restore job, kept whole as parsed.
#include "backup/fusioncompute/agent/job/json_job_document.h"

namespace fusioncompute {

class Restore_Options : public JSON_Job_Options {};

} // namespace fusioncompute
