#include "backup/fusioncompute/agent/job/restore_catalog.h"

#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "backup/qorv/check_macros.h"
#include "platform/catalog/catalog_operator.h"

#include <ace/Log_Msg.h>

namespace fusioncompute {

bool get_catalog(const std::string& resource_uuid, const std::string& vm_uuid,
                 const std::string& timepoint, const std::string* pool_uuid,
                 FusionCompute_Backup_Set& bset)
{
  json_spirit::Object query;
  query["resource_uuid"] = json_spirit::Value(resource_uuid);
  query["vm_uuid"] = json_spirit::Value(vm_uuid);
  query["timepoint"] = json_spirit::Value(timepoint);
  if (pool_uuid != nullptr)
    query["pool_uuid"] = json_spirit::Value(*pool_uuid);

  json_spirit::Value val;
  if (!Catalog_Operator(-1, -1).get_view("fusioncompute", "restore2", query, val)) {
    ACE_ERROR((LM_ERROR, "Failed to get catalog, resource_uuid: %s, vm_uuid: %s, timepoint: %s.\n",
               resource_uuid.c_str(), vm_uuid.c_str(), timepoint.c_str()));
    return false;
  }
  QORV_CHECK_JSON_ARRAY(val, false);
  const json_spirit::Array& sets = val.get_array();
  if (sets.empty()) {
    ACE_ERROR((LM_ERROR, "Catalog is empty, resource_uuid: %s, vm_uuid: %s, timepoint: %s.\n",
               resource_uuid.c_str(), vm_uuid.c_str(), timepoint.c_str()));
    return false;
  }
  // The view answers the chain oldest first, ending with the set of the time point.
  const json_spirit::Value& catalog = sets.back();
  QORV_CHECK_JSON_OBJECT(catalog, false);
  if (!load_backup_set(catalog.get_obj(), bset))
    return false;
  // The new VM is shaped after this set and its disks are filled from it: it must be a set of
  // the asked VM, job source and pool, whatever the view answered.
  const json_spirit::String_type* const resource =
      json_spirit::object_get_str(catalog.get_obj(), "resource_uuid");
  bool in_pool = pool_uuid == nullptr || pool_uuid->empty();
  for (const Backup_Set_Storage& s : bset.storages)
    in_pool = in_pool || s.pool_uuid == *pool_uuid;
  if (bset.vm_uuid != vm_uuid || (resource != nullptr && *resource != resource_uuid) || !in_pool) {
    ACE_ERROR((LM_ERROR, "The catalog answered backup set %s of VM %s, not one of VM %s "
               "(resource_uuid: %s, timepoint: %s).\n", bset.uuid.c_str(), bset.vm_uuid.c_str(),
               vm_uuid.c_str(), resource_uuid.c_str(), timepoint.c_str()));
    return false;
  }
  return true;
}

} // namespace fusioncompute
