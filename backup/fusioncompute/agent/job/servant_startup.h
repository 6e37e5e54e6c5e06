#pragma once
// How a job prepares each servant process before it gets a VM task: the program "starter" with
// the servant's svc.conf, the servant named after its VM, the job's log for its lines, and the
// FusionOne libraries (Ceph among them) first in its library path.
#include "platform/servant/servant.h"

#include <ace/Log_Msg_Callback.h>

#include <memory>
#include <string>

namespace fusioncompute {

// The folders put in front of a servant's LD_LIBRARY_PATH.
extern const char* const SERVANT_LIBRARY_PATH;

// Sets up `servant` for one task; false after logging when its environment cannot be set.
bool init_servant(Servant& servant, const std::string& servant_name,
                  std::shared_ptr<ACE_Log_Msg_Callback> log_cb);

} // namespace fusioncompute
