#pragma once
// The restore servant's request handler: one VM restore per request (VM_Restore::restore). Made
// by the exported factory _make_FusionCompute_Restore_Servant_Handler, which the servant's
// svc.conf binds to the service fusioncompute_servant_restore (docs/servant.md).
#include "backup/fusioncompute/agent/common/vm_restore_param.h"
#include "backup/fusioncompute/agent/servant/servant_handler.h"
#include "backup/fusioncompute/agent/servant/vm_restore.h"

namespace fusioncompute {

class FusionCompute_Restore_Servant_Handler
    : public Servant_Handler<VM_Restore, VM_Restore_Param, &VM_Restore::restore> {};

} // namespace fusioncompute
