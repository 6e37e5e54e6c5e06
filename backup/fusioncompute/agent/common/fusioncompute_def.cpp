#include "backup/fusioncompute/agent/common/fusioncompute_def.h"

namespace fusioncompute {

const Disk_Backup_Type_Entry DISK_BACKUP_TYPE_TABLE[] = {
    {"DSWARE", 6, DSWARE},
    {"FusionOneStorage", 16, FUSIONONE},
    {"normal", 6, NFS},
    {nullptr, 0, UNKNOWN},
};

const char* disk_backup_type_to_str(Disk_Backup_Type type)
{
  const char* const name = get_key_value_entry(DISK_BACKUP_TYPE_TABLE, type)->key;
  // The table's last row has no name; callers print the result with %s.
  return name != nullptr ? name : "unknown";
}

Disk_Backup_Type str_to_disk_backup_type(const char* str)
{
  return get_key_value_entry(DISK_BACKUP_TYPE_TABLE, str)->value;
}

} // namespace fusioncompute
