#pragma once
// A job's login to VRM, with the account the host stores for the job's instance.
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/vrm_info.h"

#include <string>

namespace fusioncompute {

// Logs `vcenter` into VRM with the account stored for `host_id` (loaded into `info`), unless it
// is logged in already. `no_account_log` is the job's log text for a host id with no account
// (its "%s" is the host id). False after logging.
bool login_job_vrm(const std::string& host_id, const char* no_account_log, Vrm_Info& info,
                   FusionCompute_VCenter& vcenter);

} // namespace fusioncompute
