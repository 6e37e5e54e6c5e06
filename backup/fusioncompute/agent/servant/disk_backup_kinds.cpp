#include "backup/fusioncompute/agent/servant/disk_backup_kinds.h"

#include "backup/fusioncompute/agent/servant/disk_backup.h"

#include <ace/Log_Msg.h>

namespace fusioncompute {

std::unique_ptr<Disk_Backup> make_dsware_disk_backup(VM_Backup&, Volume_var disk)
{
  ACE_ERROR((LM_ERROR, "Backing up DSware disk %s(%s) is not supported by this build.\n",
             disk->name.c_str(), disk->uuid.c_str()));
  return nullptr;
}

std::unique_ptr<Disk_Backup> make_fusionone_disk_backup(VM_Backup&, Volume_var disk)
{
  ACE_ERROR((LM_ERROR, "Backing up FusionOne disk %s(%s) is not supported by this build.\n",
             disk->name.c_str(), disk->uuid.c_str()));
  return nullptr;
}

} // namespace fusioncompute
