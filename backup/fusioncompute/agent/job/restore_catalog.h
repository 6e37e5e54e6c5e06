#pragma once
// Which backup set a restore entry reads: the catalog's view "fusioncompute"/"restore2".
#include "backup/backup_set/common/fusioncompute_backup_set.h"

#include <string>
#include <vector>

namespace fusioncompute {

// Asks the view for the sets of the VM `vm_uuid` of the job source `resource_uuid` up to
// `timepoint` (and of the pool `*pool_uuid` when given; null asks any pool) and loads the last
// set of the answer, the one the time point names, into bset. False after logging when the
// catalog fails, answers no set, or answers a record that does not load; `why` (when given)
// then says which for the person who reads the alert: the catalog cannot be read, the time
// point does not read, the VM has no set at all, none in the pool, none at or before the time
// point, or the set answered is not the VM's. With `chain`, every set of the answer is loaded
// into it, oldest first (the last is bset): what a restore of the set replays.
bool get_catalog(const std::string& resource_uuid, const std::string& vm_uuid,
                 const std::string& timepoint, const std::string* pool_uuid,
                 FusionCompute_Backup_Set& bset, std::string* why = nullptr,
                 std::vector<FusionCompute_Backup_Set>* chain = nullptr);

} // namespace fusioncompute
