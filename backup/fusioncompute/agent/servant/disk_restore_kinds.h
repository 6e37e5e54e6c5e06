#pragma once
// Where the storage kinds other than NFS plug into Disk_Restore::make: DSWare volumes attached
// through the VBS tool and written as block devices (dsware_disk_restore.h), FusionOne volumes
// written as RBD images (fusionone_disk_restore.h). Each factory answers empty when out of
// memory.
#include "backup/backup_set/common/fusioncompute_backup_set.h"

#include <memory>

namespace fusioncompute {

class VM_Restore;
class Disk_Restore;

std::unique_ptr<Disk_Restore> make_dsware_disk_restore(VM_Restore& vm_restore,
                                                       const FusionCompute_Backup_Set::Volume& vol);
std::unique_ptr<Disk_Restore> make_fusionone_disk_restore(VM_Restore& vm_restore,
                                                          const FusionCompute_Backup_Set::Volume& vol);

} // namespace fusioncompute
