#pragma once
// Where the storage kinds other than NFS plug into Disk_Backup::make: DSWare volumes attached as
// block devices through the VBS tool (dsware_disk_backup.h) and FusionOne volumes read as Ceph
// RBD images (fusionone_disk_backup.h). Each factory answers empty when out of memory.
#include "backup/fusioncompute/agent/common/volume.h"

#include <memory>

namespace fusioncompute {

class VM_Backup;
class Disk_Backup;

std::unique_ptr<Disk_Backup> make_dsware_disk_backup(VM_Backup& vm_backup, Volume_var disk);
std::unique_ptr<Disk_Backup> make_fusionone_disk_backup(VM_Backup& vm_backup, Volume_var disk);

} // namespace fusioncompute
