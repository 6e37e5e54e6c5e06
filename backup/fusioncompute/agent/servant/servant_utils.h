#pragma once
// Small helpers of the backup servant.
#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/vm_snapshot.h"
#include "backup/fusioncompute/agent/common/volume.h"
#include "platform/client_io/block.h"

#include <cstddef>
#include <string>
#include <vector>

namespace fusioncompute {

class Disk_Backup;

// Appends the changed extents of the volume's current snapshot, in bitmap bits (block_size
// bytes each, from byte 0), against the volume snapshot of change id last_chg_id (empty: the
// extents that hold data). A bitmap that does not cover every block of the volume, or whose set
// bits disagree with VRM's count, is a failure. 0 or more on success, negative on failure.
int query_normal(const Volume& vol, const std::string& last_chg_id, FusionCompute_VCenter& vcenter,
                 std::vector<Block>& blocks, std::size_t& block_size);

// The task name of a disk: "@Disk <name>-<volume uuid>".
std::string disk_identity(const Disk_Backup& disk);

// The name under which DSWare knows a volume snapshot: its uuid, else its name on the device.
std::string get_dsware_snap_name(const Vol_Snapshot& snap);
std::string get_dsware_snap_name(const FusionCompute_Backup_Set::Volume::Snapshot& snap);
// The names under which DSWare may know a volume: its uuid, and the uuid without "-".
std::vector<std::string> get_possible_dsware_snap_names(const Volume& vol);

// A chunk location as the catalog records a piece: the part after the first "/", or the whole
// path when it has none.
std::string get_compatible_bset_path(const std::string& path);

} // namespace fusioncompute
