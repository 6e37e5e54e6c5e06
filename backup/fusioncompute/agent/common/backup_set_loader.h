#pragma once
// Reads the catalog's JSON record of a VM backup set back into a FusionCompute_Backup_Set.
#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "platform/json/json_spirit_value.h"

namespace fusioncompute {

// Fills set from the catalog record obj: the VM's attributes, the set's identity and sizes, and
// the lists "volumes", "network_adapters", "storages" and "pieces", which replace the set's own.
// Every key is required but "boot_firmware" and "base_uuid" (kept when absent) and a volume's
// "block_size" (0 when absent). A volume or piece that is not an object fails the load, since a restore must
// not miss a disk or a chunk; other elements that are not objects are skipped. false after
// logging, with the set partly filled.
bool load_backup_set(const json_spirit::Object& obj, FusionCompute_Backup_Set& set);

} // namespace fusioncompute
