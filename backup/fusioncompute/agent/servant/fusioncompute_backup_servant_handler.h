#pragma once
// The backup servant's request handler: one VM backup per request (VM_Backup::backup). Made by
// the exported factory _make_FusionCompute_Backup_Servant_Handler, which the servant's svc.conf
// binds to the service fusioncompute_servant_backup (docs/servant.md).
#include "backup/fusioncompute/agent/common/vm_backup_param.h"
#include "backup/fusioncompute/agent/servant/servant_handler.h"
#include "backup/fusioncompute/agent/servant/vm_backup.h"

namespace fusioncompute {

class FusionCompute_Backup_Servant_Handler
    : public Servant_Handler<VM_Backup, VM_Backup_Param, &VM_Backup::backup> {};

} // namespace fusioncompute
