#pragma once
// A volume attached to two VMs (a shared disk, as clustered applications use): a restore that
// rewrote it while the other VM runs would change the disk under that VM's feet. A restore over
// an existing VM writes a disk only while every VM that holds it is stopped, the target included:
// only VRM's "stopped" is safe. The job looks before it stops, snapshots or writes the target; the
// servant looks again right before its first write and once more after its last.
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"
#include "backup/fusioncompute/agent/common/restored_disks.h"

#include <string>
#include <vector>

namespace fusioncompute {

// "NAME(UUID)": how every line names a VM.
std::string vm_label(const std::string& name, const std::string& uuid);
std::string vm_label(const FusionCompute_VM& vm);

// Another VM that holds a disk the restore would write.
struct Disk_Holder {
  std::string vm_uuid;
  std::string vm_name;
  std::string vm_uri;
  std::string state;  // VRM's word for the VM's state
  bool stopped = false;
  Written_Disks disks;  // the restore's disks it holds
};
using Disk_Holders = std::vector<Disk_Holder>;

// Only VRM's "stopped" lets a VM's disks be written.
bool is_vm_stopped(const FusionCompute_VM& vm);
// VRM's word for the VM's state, "in an unknown state" when it gave none.
std::string state_of(const FusionCompute_VM& vm);

// The VMs of the target's site, other than the target, that hold a disk of `disks` (compared by
// volume uuid), read through VRM's VM list; a listed VM whose record leaves its disks out is
// loaded on its own. False, with `why` for the entry's alert, when the list or such a VM cannot
// be read: then nobody can tell who holds the disks.
bool find_disk_holders(FusionCompute_VCenter& vcenter, const FusionCompute_VM& target,
                       const Written_Disks& disks, Disk_Holders& holders, std::string& why);

// The holders that are not stopped.
Disk_Holders running_holders(const Disk_Holders& holders);
// Why the restore over `target` must not write while `running` (not empty) are not stopped:
// each of them with its state and every disk of the restore it holds, and the ways out.
std::string holders_not_stopped(const FusionCompute_VM& target, const Disk_Holders& running);
// Why the restore must not write the target in its state (neither running, which the job stops
// first, nor stopped), and the ways out.
std::string target_not_stopped(const FusionCompute_VM& target);
// "NAME(UUID), NAME(UUID)", in the order given.
std::string holder_names(const Disk_Holders& holders);

} // namespace fusioncompute
