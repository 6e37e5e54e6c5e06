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
  return load_backup_set(catalog.get_obj(), bset);
}

} // namespace fusioncompute
