#pragma once
// After a backup of a VM has committed: deletes the VM's backup snapshots that no set can use as
// a base any more.
//
//   the VM's sets ("catalogs", each with its source resource) -> bases of the next incremental
//   and cumulative backup of every source resource ("catalogs2" per source) -> each other set's
//   snapshot that a DSWare or FusionOne disk may have kept: look -> delete when it is one of our
//   backup snapshots
//
// Only a snapshot of the backup type whose name has the form snapshot_name() gives, below the
// VM's own URI, is ever deleted; a snapshot of another type (a restore's safety snapshot, a
// user's) is never touched. Most sets' snapshots are gone already (an earlier backup deleted
// them): such a look is no error. A look that fails keeps the snapshot (the log says why), and
// so does a deletion that fails; the set still names the snapshot, so the next backup tries
// again. The caller holds the VM's lock, so no other run of the VM can be using what goes.
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "backup/fusioncompute/agent/common/vm_base_param.h"

#include <ctime>
#include <string>

namespace fusioncompute {

// A snapshot of `vm` that this system made for a backup: its URI lies below the VM's, its type
// is the backup type and its name has the backup form.
bool is_own_backup_snapshot(const FusionCompute_VM& vm, const VM_Snapshot& snap);

// keep_urn: the snapshot this run kept (empty when none). False when the catalog could not be
// read (nothing is deleted then) or a deletion failed.
bool sweep_backup_snapshots(const VM_Base_Param& param, const FusionCompute_VM& vm,
                            Snapshot_Manager& mgr, const std::string& keep_urn, time_t timeout);

} // namespace fusioncompute
