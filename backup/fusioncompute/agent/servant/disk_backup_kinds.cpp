/*
 * Builds the DSWare and FusionOne kinds of Disk_Backup that Disk_Backup::make chooses by storage
 * type; each factory moves the volume into the new object and answers an empty pointer when the
 * allocation fails.
 */
#include "backup/fusioncompute/agent/servant/disk_backup_kinds.h"

#include "backup/fusioncompute/agent/servant/dsware_disk_backup.h"
#include "backup/fusioncompute/agent/servant/fusionone_disk_backup.h"

#include <new>

namespace fusioncompute {

std::unique_ptr<Disk_Backup> make_dsware_disk_backup(VM_Backup& vm_backup, Volume_var disk)
{
  return std::unique_ptr<Disk_Backup>(new (std::nothrow) DSWare_Disk_Backup(vm_backup, std::move(disk)));
}

std::unique_ptr<Disk_Backup> make_fusionone_disk_backup(VM_Backup& vm_backup, Volume_var disk)
{
  return std::unique_ptr<Disk_Backup>(new (std::nothrow)
                                        FusionOne_Disk_Backup(vm_backup, std::move(disk)));
}

} // namespace fusioncompute
