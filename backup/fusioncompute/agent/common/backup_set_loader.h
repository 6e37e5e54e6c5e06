#pragma once
// Reads the catalog's JSON record of a VM backup set back into a FusionCompute_Backup_Set.
#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "platform/json/json_spirit_value.h"

namespace fusioncompute {

// Fills set from the catalog record obj: the VM's attributes, the set's identity and sizes, the
// job that made it ("job_def_id", "job_activity_id", "host_uuid", "agent") and its job source
// ("resource_uuid", "minor_resource_id", "resource_name"), and the lists "volumes",
// "network_adapters", "storages" and "pieces", which replace the set's own. The source matters:
// each source of a VM has a chain of its own, and what keeps the bases of every chain asks the
// catalog source by source. Every key is required but "boot_firmware", "base_uuid", the job's
// and the source's keys (kept when absent: a record of an older version carries none of the
// latter, and reads as of the empty source) and a volume's "block_size" (0 when absent). A volume
// or piece that is not an object fails the load, since a restore must not miss a disk or a
// chunk; other elements that are not objects are skipped. false after logging, with the set
// partly filled.
bool load_backup_set(const json_spirit::Object& obj, FusionCompute_Backup_Set& set);

} // namespace fusioncompute
