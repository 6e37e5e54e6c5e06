/*
 * Logs a job into VRM at most once, reusing a vcenter that is already logged in and otherwise
 * loading the host's stored account into info first.
 */
#include "backup/fusioncompute/agent/job/job_vrm_login.h"

#include "backup/fusioncompute/agent/common/get_vrm_info.h"

#include <ace/Log_Msg.h>

namespace fusioncompute {

bool login_job_vrm(const std::string& host_id, const char* no_account_log, Vrm_Info& info,
                   FusionCompute_VCenter& vcenter)
{
  // A later call on the same vcenter stops here, without loading info again.
  if (vcenter.logged_in())
    return true;
  if (!get_vrm_info(host_id, info)) {
    ACE_ERROR((LM_ERROR, no_account_log, host_id.c_str()));
    return false;
  }
  std::string message;
  // A nonzero result means the login failed; message carries VRM's reason into the log.
  if (vcenter.login(info, &message) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to login VRM: %s\n", message.c_str()));
    return false;
  }
  return true;
}

} // namespace fusioncompute
