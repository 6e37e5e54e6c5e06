/*
 * Queries the backup server's catalog views for FusionCompute backup sets and logs into the VRM.
 * Each query goes through ask_view_i, which opens a RESTful catalog operator from the parameters'
 * server address, TLS flag, access key and retry limit. get_last_catalog_i keeps only the answer's
 * last record and get_catalogs loads every record; the named queries build their JSON filters and
 * pass them to one of these.
 */
#include "backup/fusioncompute/agent/servant/servant_catalog.h"

#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "backup/qorv/check_macros.h"
#include "platform/catalog/catalog_operator.h"
#include "platform/json/json_dump.h"

#include <ace/Log_Msg.h>

namespace fusioncompute {

namespace {

// Asks the backup server's catalog for a view; false after the log line when it cannot answer.
bool ask_view_i(const VM_Base_Param& param, const char* view_name, const json_spirit::Object& query,
                json_spirit::Value& body)
{
  RESTful_Catalog_Operator op(param.backupd_host_, param.backupd_port_, param.backupd_ssl_,
                              param.access_key_, -1, param.max_seconds_retry_);
  if (op.get_view("fusioncompute", view_name, query, body))
    return true;
  ACE_ERROR((LM_ERROR, "Failed to get catalogs from view %s by query %s\n", view_name,
             json_spirit::JSON_Dump(query).c_str()));
  return false;
}

} // namespace

bool get_last_catalog_i(const VM_Backup_Param& param, const char* view_name,
                        const json_spirit::Object& query, FusionCompute_Backup_Set& bset)
{
  QORV_CHECK_NULL_OR_EMPTY(view_name, false);
  json_spirit::Value body;
  if (!ask_view_i(param, view_name, query, body))
    return false;
  QORV_CHECK_JSON_ARRAY(body, false);
  const json_spirit::Array& arr = body.get_array();
  // Unlike get_catalogs, an empty answer is a failure here, logged only at debug level rather than
  // as an error.
  if (arr.empty()) {
    ACE_DEBUG((LM_DEBUG, "catalogs is empty.\n"));
    return false;
  }
  // The last record of the answer is taken; get_last_catalog also asks the view for "limit" 1.
  const json_spirit::Value& catalog = arr.back();
  QORV_CHECK_JSON_OBJECT(catalog, false);
  if (!load_backup_set(catalog.get_obj(), bset)) {
    ACE_ERROR((LM_ERROR, "Failed to parse catalogs from view %s by query %s\n", view_name,
               json_spirit::JSON_Dump(query).c_str()));
    return false;
  }
  return true;
}

bool get_catalogs(const VM_Base_Param& param, const char* view_name,
                  const json_spirit::Object& query, std::vector<FusionCompute_Backup_Set>& sets)
{
  QORV_CHECK_NULL_OR_EMPTY(view_name, false);
  // Cleared first, so a failed call leaves only the sets loaded before the bad record, never the
  // caller's earlier contents.
  sets.clear();
  json_spirit::Value body;
  if (!ask_view_i(param, view_name, query, body))
    return false;
  QORV_CHECK_JSON_ARRAY(body, false);
  for (const json_spirit::Value& v : body.get_array()) {
    // A single non-object or unloadable record fails the whole call.
    QORV_CHECK_JSON_OBJECT(v, false);
    FusionCompute_Backup_Set bset;
    if (!load_backup_set(v.get_obj(), bset)) {
      ACE_ERROR((LM_ERROR, "Failed to parse catalogs from view %s by query %s\n", view_name,
                 json_spirit::JSON_Dump(query).c_str()));
      return false;
    }
    sets.push_back(std::move(bset));
  }
  return true;
}

bool get_catalog2(const VM_Backup_Param& param, const std::string& vm_uuid,
                  const std::string& resource_uuid, Job_Definition_Subtype type,
                  FusionCompute_Backup_Set& bset)
{
  json_spirit::Object q;
  q["vm_uuid"] = vm_uuid;
  q["resource_uuid"] = resource_uuid;
  q["type"] = job_def_subtype_to_string(type);
  return get_last_catalog_i(param, "catalogs2", q, bset);
}

bool get_last_catalog(const VM_Backup_Param& param, const std::string& vm_uuid,
                      Job_Definition_Subtype type, const std::string& pool_uuid,
                      FusionCompute_Backup_Set& bset)
{
  json_spirit::Object q;
  q["vm_uuid"] = vm_uuid;
  q["type"] = job_def_subtype_to_string(type);
  q["pool_uuid"] = pool_uuid;
  q["limit"] = 1;
  return get_last_catalog_i(param, "catalogs", q, bset);
}

bool get_base_catalog_incarnation(const VM_Backup_Param& param, const std::string& vm_uuid,
                                  const std::string& pool_uuid, std::string& incarnation)
{
  FusionCompute_Backup_Set bset;
  // The incarnation comes from the last full-backup set of the VM in the given pool; incarnation
  // is left untouched on failure.
  if (!get_last_catalog(param, vm_uuid, JOB_DEFINITION_SUBTYPE_FULL, pool_uuid, bset))
    return false;
  incarnation = bset.incarnation;
  return true;
}

bool login_vcenter(const Vrm_Info& vrm_info, FusionCompute_VCenter& vcenter)
{
  // An already logged-in facade is reused without a new login.
  if (vcenter.logged_in())
    return true;
  std::string err;
  // login returns 0 on success; otherwise err holds the reason used in the log line.
  if (vcenter.login(vrm_info, &err) == 0)
    return true;
  ACE_ERROR((LM_ERROR, "Failed to login VRM: %s\n", err.c_str()));
  return false;
}

} // namespace fusioncompute
