#pragma once
// Which disks a restore writes: the one rule that the restore servant builds its disk restorers
// from, and that the job's and the servant's looks for other VMs holding those disks ask, so that
// no look leaves out a disk the servant writes.
#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"

#include <map>
#include <string>
#include <vector>

namespace fusioncompute {

using Backup_Chain = std::vector<FusionCompute_Backup_Set>;

// A backed-up volume a restore writes, with the set record the restorer is made from: the
// volume's record in the first set of the chain that holds a piece of it, else in the last set.
struct Restored_Volume {
  std::string uuid;
  const FusionCompute_Backup_Set::Volume* record = nullptr;  // points into the chain
};

// The volumes of the chain's last set that a restore of the chain (oldest set first) writes:
// every one a set of the chain holds a piece of; and, over an existing VM (`over_existing`),
// every other one the last set backed up (block size not 0), which is cleared to the zeros it
// read as. In the order their first pieces come in the chain, then the cleared ones.
std::vector<Restored_Volume> restored_volumes(const Backup_Chain& chain, bool over_existing);

// The disks a restore writes: volume uuid -> name.
using Written_Disks = std::map<std::string, std::string>;

// The disks of `target` that a restore of the chain writes: for each restored volume, the
// target's disk of that uuid, else of that name (a VM made for a restore names its disks after
// the backed-up volumes' uuids). A restored volume the target lacks writes nothing.
Written_Disks written_disks(const FusionCompute_VM& target, const Backup_Chain& chain,
                            bool over_existing);

// The target's disk a backed-up volume is written into (by uuid, else by name); empty when none.
std::shared_ptr<const Volume> target_disk(const FusionCompute_VM& target, const std::string& uuid);

} // namespace fusioncompute
