#pragma once
// A volume attached to two VMs (a shared disk, as clustered applications use): a restore that
// rewrote it while the other VM runs would change the disk under that VM's feet. Before a restore
// over an existing VM stops, snapshots or writes it, it finds the other VMs of the target's site
// that hold a disk it would write; only when all of them are stopped may it go on.
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"

#include <map>
#include <string>
#include <vector>

namespace fusioncompute {

// Another VM that holds a disk the restore would write.
struct Disk_Holder {
  std::string vm_uuid;
  std::string vm_name;
  std::string vm_uri;
  std::string state;  // VRM's word for the VM's state
  bool stopped = false;
  std::string disk_uuid;  // the first of the restore's disks it holds
  std::string disk_name;
};
using Disk_Holders = std::vector<Disk_Holder>;

// The disks a restore writes: volume uuid -> name.
using Written_Disks = std::map<std::string, std::string>;

// The VMs of the target's site, other than the target, that hold a disk of `disks` (compared by
// volume uuid), read page by page through VRM's VM list; a listed VM whose record leaves its
// disks out is loaded on its own. False, with `why` for the entry's alert, when the list or such
// a VM cannot be read: then nobody can tell who holds the disks.
bool find_disk_holders(FusionCompute_VCenter& vcenter, const FusionCompute_VM& target,
                       const Written_Disks& disks, Disk_Holders& holders, std::string& why);

// The holders that are not stopped.
Disk_Holders running_holders(const Disk_Holders& holders);
// Why the restore over `target` must not write while `holder` is not stopped: the disk, the VM
// that holds it and its state, and the ways out.
std::string holder_not_stopped(const FusionCompute_VM& target, const Disk_Holder& holder);
// "NAME(UUID), NAME(UUID)", in the order given.
std::string holder_names(const Disk_Holders& holders);

} // namespace fusioncompute
