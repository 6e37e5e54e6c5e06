/*
 * Builds the DSWare and FusionOne restorers behind the base type for Disk_Restore::make.
 * Allocation is nothrow, so running out of memory yields an empty pointer instead of throwing.
 */
#include "backup/fusioncompute/agent/servant/disk_restore_kinds.h"

#include "backup/fusioncompute/agent/servant/dsware_disk_restore.h"
#include "backup/fusioncompute/agent/servant/fusionone_disk_restore.h"

#include <new>

namespace fusioncompute {

std::unique_ptr<Disk_Restore> make_dsware_disk_restore(VM_Restore& vm_restore,
                                                       const FusionCompute_Backup_Set::Volume& vol)
{
  // The DSWare restorer hands vol to the base, which keeps it as a reference, so the backup set's
  // volume must outlive the restorer.
  return std::unique_ptr<Disk_Restore>(new (std::nothrow) DSWare_Disk_Restore(vm_restore, vol));
}

std::unique_ptr<Disk_Restore> make_fusionone_disk_restore(VM_Restore& vm_restore,
                                                          const FusionCompute_Backup_Set::Volume& vol)
{
  return std::unique_ptr<Disk_Restore>(new (std::nothrow) FusionOne_Disk_Restore(vm_restore, vol));
}

} // namespace fusioncompute
