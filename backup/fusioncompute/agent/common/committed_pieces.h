#pragma once
// Which committed backup sets name a place in the pool. A backup writes its pieces at
// "<def id>/<run id>/<vm uuid>/<volume uuid>/<n><suffix>" below the pool's host folder (sets
// made before lie one folder higher, without the VM's); the set's "uri" is "<host>/<def id>" and
// each piece's "path" the rest. Every run of a job has an id of its own and every VM a folder of
// its own in it, so no two sets share a path; these answers keep a run that was given an id used
// before from starting in a folder of this VM's sets, and the clean-up of a run that did not
// commit off what a set names. Any depth of path is answered alike.
// Other sets' pieces, committed or not, are kept by the images' headers: a chunk never publishes
// over another set's image (servant/piece_owner.h).
#include "backup/backup_set/common/fusioncompute_backup_set.h"

#include <string>
#include <vector>

namespace fusioncompute {

// The set among `sets` that names the piece written at `location` (a backup's chunk location,
// below the host folder); null when none does.
const FusionCompute_Backup_Set* set_naming_piece(const std::vector<FusionCompute_Backup_Set>& sets,
                                                 const std::string& location);

// The first set among `sets` that has a piece in the folder `folder` (below the host folder, as a
// location's folder) or below it; null when none does. `found` gets that piece's folder.
const FusionCompute_Backup_Set* set_with_pieces_in(const std::vector<FusionCompute_Backup_Set>& sets,
                                                   const std::string& folder, std::string& found);

} // namespace fusioncompute
