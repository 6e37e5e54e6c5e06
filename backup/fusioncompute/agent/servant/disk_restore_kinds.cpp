#include "backup/fusioncompute/agent/servant/disk_restore_kinds.h"

#include "backup/fusioncompute/agent/servant/disk_restore.h"

#include <ace/Log_Msg.h>

namespace fusioncompute {

std::unique_ptr<Disk_Restore> make_dsware_disk_restore(VM_Restore&,
                                                       const FusionCompute_Backup_Set::Volume& vol)
{
  ACE_ERROR((LM_ERROR, "Restoring DSware disk %s(%s) is not supported by this build.\n",
             vol.name.c_str(), vol.uuid.c_str()));
  return nullptr;
}

std::unique_ptr<Disk_Restore> make_fusionone_disk_restore(VM_Restore&,
                                                          const FusionCompute_Backup_Set::Volume& vol)
{
  ACE_ERROR((LM_ERROR, "Restoring FusionOne disk %s(%s) is not supported by this build.\n",
             vol.name.c_str(), vol.uuid.c_str()));
  return nullptr;
}

} // namespace fusioncompute
