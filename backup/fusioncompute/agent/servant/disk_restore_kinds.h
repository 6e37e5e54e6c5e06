#pragma once
// Where the storage kinds other than NFS plug into Disk_Restore::make. Each factory makes its
// kind's disk restore, or answers empty after logging why. The DSWare kind (the target volume
// attached through the VBS tool and written as a block device; chunks one at a time) and the
// FusionOne kind (chunks written into the RBD image by the Ceph image writer, in parallel, with
// its own restore_i; discard through the image) are not part of this build yet: their
// factories log that the kind is not supported, so a VM with such a disk fails its preparation
// with a clear message instead of being written the wrong way.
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
