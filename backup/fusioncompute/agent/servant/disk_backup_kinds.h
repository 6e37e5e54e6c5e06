#pragma once
// Where the storage kinds other than NFS plug into Disk_Backup::make. Each factory makes its
// kind's disk backup, or answers empty after logging why. The DSWare (VBS-attached block device)
// and FusionOne (Ceph RBD image) kinds are not part of this build yet: their factories log that
// the kind is not supported, so a VM with such a disk fails its preparation with a clear
// message instead of being read the wrong way.
#include "backup/fusioncompute/agent/common/volume.h"

#include <memory>

namespace fusioncompute {

class VM_Backup;
class Disk_Backup;

std::unique_ptr<Disk_Backup> make_dsware_disk_backup(VM_Backup& vm_backup, Volume_var disk);
std::unique_ptr<Disk_Backup> make_fusionone_disk_backup(VM_Backup& vm_backup, Volume_var disk);

} // namespace fusioncompute
