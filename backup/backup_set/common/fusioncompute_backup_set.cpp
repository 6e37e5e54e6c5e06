/*
 * Tells whether a volume's storage type is exactly FusionOneStorage.
 */
#include "backup/backup_set/common/fusioncompute_backup_set.h"

bool FusionCompute_Backup_Set::Volume::is_fusionone_storage() const
{
  return storage_type == "FusionOneStorage";
}
