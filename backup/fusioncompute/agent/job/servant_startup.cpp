/*
 * Prepares a Servant before its launch. It sets the configuration path, name, log callback and
 * flags, then places the library folders and, when debugging, ACE_DEBUG in the environment of the
 * process it will start.
 */
#include "backup/fusioncompute/agent/job/servant_startup.h"

#include "platform/runtime/path_conf.h"
#include "platform/servant/posix_error.h"
#include "platform/servant/process_env.h"

#include <ace/ACE.h>
#include <ace/Log_Msg.h>

#include <cerrno>

namespace fusioncompute {

const char* const SERVANT_LIBRARY_PATH =
    "/opt/varnel/orbane3/fusionone/lib:/opt/varnel/orbane3/fusionone/lib64/ceph:"
    "/opt/varnel/orbane3/fusionone/lib64";

bool init_servant(Servant& servant, const std::string& servant_name,
                  std::shared_ptr<ACE_Log_Msg_Callback> log_cb)
{
  const Path_Conf conf("/etc/opt/varnel/orbane3/$COMPONENT/servant", "fusioncompute", false,
                       "svc.conf", 0750);
  if (servant.reset("starter", conf.str(), nullptr, nullptr, servant_name.c_str()) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to set up the servant %s, errno=%d, %s.\n", servant_name.c_str(),
               errno, POSIX_Error(0, 0).c_str()));
    return false;
  }
  servant.set_log_msg_callback(std::move(log_cb));
  servant.set_flags(0);

  ACE_DEBUG((LM_INFO, "The servant %s will use LD_LIBRARY_PATH=%s\n", servant_name.c_str(),
             SERVANT_LIBRARY_PATH));
  // The options are taken by reference, so the variables prepended below go into the process that
  // the servant starts.
  ACE_Process_Options& options = servant.get_process_options();
  if (!prepend_process_options_env(options, "LD_LIBRARY_PATH", SERVANT_LIBRARY_PATH)) {
    // errno is saved at once, because the logging call below may change it before it is printed.
    const int err = errno;
    ACE_ERROR((LM_ERROR, "Failed to prepend path '%s' to LD_LIBRARY_PATH, errno=%d, %s.\n",
               SERVANT_LIBRARY_PATH, err, POSIX_Error(err, 0).c_str()));
    return false;
  }
  // ACE_DEBUG is passed on only when this process has ACE debugging on. A failure to set it fails
  // the whole setup like a failure with the library path.
  if (ACE::debug() && !prepend_process_options_env(options, "ACE_DEBUG", "1")) {
    const int err = errno;
    ACE_ERROR((LM_ERROR, "Failed to set ACE_DEBUG in FusionCompute servant, errno=%d, %s.\n", err,
               POSIX_Error(err, 0).c_str()));
    return false;
  }
  return true;
}

} // namespace fusioncompute
