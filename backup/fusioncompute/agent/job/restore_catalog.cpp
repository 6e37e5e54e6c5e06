#include "backup/fusioncompute/agent/job/restore_catalog.h"

#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "platform/catalog/catalog_operator.h"

#include <ace/Log_Msg.h>

namespace fusioncompute {

namespace {

// The view's answer for the VM, with the time point and the pool only when given.
bool ask(Catalog_Operator& op, const std::string& resource_uuid, const std::string& vm_uuid,
         const std::string& timepoint, const std::string* pool_uuid, json_spirit::Value& val)
{
  json_spirit::Object query;
  query["resource_uuid"] = json_spirit::Value(resource_uuid);
  query["vm_uuid"] = json_spirit::Value(vm_uuid);
  query["timepoint"] = json_spirit::Value(timepoint);
  if (pool_uuid != nullptr)
    query["pool_uuid"] = json_spirit::Value(*pool_uuid);
  return op.get_view("fusioncompute", "restore2", query, val) &&
         val.type() == json_spirit::array_type;
}

bool has_sets(Catalog_Operator& op, const std::string& resource_uuid, const std::string& vm_uuid,
              const std::string* pool_uuid)
{
  json_spirit::Value val;
  return ask(op, resource_uuid, vm_uuid, std::string(), pool_uuid, val) &&
         !val.get_array().empty();
}

// Why the view answered no set: the narrower questions tell whether the VM has no set at all,
// none in the pool, or none up to the time point.
std::string why_no_set(Catalog_Operator& op, const std::string& resource_uuid,
                       const std::string& vm_uuid, const std::string& timepoint,
                       const std::string* pool_uuid)
{
  const bool pool = pool_uuid != nullptr && !pool_uuid->empty();
  if (!has_sets(op, resource_uuid, vm_uuid, nullptr))
    return "no backup set of VM " + vm_uuid + " is in the catalog";
  if (pool && !has_sets(op, resource_uuid, vm_uuid, pool_uuid))
    return "no backup set of VM " + vm_uuid + " is in pool " + *pool_uuid;
  return "no backup set of VM " + vm_uuid + (pool ? " in pool " + *pool_uuid : std::string()) +
         " ends at or before the time point '" + timepoint + "'";
}

bool fail(const std::string& resource_uuid, const std::string& vm_uuid, const std::string& reason,
          std::string* why)
{
  ACE_ERROR((LM_ERROR, "Failed to read the backup set of VM %s (job source %s) from the "
             "catalog: %s.\n", vm_uuid.c_str(), resource_uuid.c_str(), reason.c_str()));
  if (why != nullptr)
    *why = reason;
  return false;
}

} // namespace

bool get_catalog(const std::string& resource_uuid, const std::string& vm_uuid,
                 const std::string& timepoint, const std::string* pool_uuid,
                 FusionCompute_Backup_Set& bset, std::string* why,
                 std::vector<FusionCompute_Backup_Set>* chain)
{
  Catalog_Operator op(-1, -1);
  json_spirit::Value val;
  if (!ask(op, resource_uuid, vm_uuid, timepoint, pool_uuid, val)) {
    const std::string error = op.error_text().empty() ? "it answered no list" : op.error_text();
    // The same question without the time point tells a time point the catalog cannot read
    // from a catalog that cannot be read at all.
    json_spirit::Value any;
    if (!timepoint.empty() && ask(op, resource_uuid, vm_uuid, std::string(), pool_uuid, any))
      return fail(resource_uuid, vm_uuid,
                  "the time point '" + timepoint + "' does not read (" + error + ")", why);
    return fail(resource_uuid, vm_uuid, "the catalog cannot be read: " + error, why);
  }
  const json_spirit::Array& sets = val.get_array();
  if (sets.empty())
    return fail(resource_uuid, vm_uuid,
                why_no_set(op, resource_uuid, vm_uuid, timepoint, pool_uuid), why);
  // The view answers the chain oldest first, ending with the set of the time point.
  const json_spirit::Value& catalog = sets.back();
  if (catalog.type() != json_spirit::obj_type || !load_backup_set(catalog.get_obj(), bset))
    return fail(resource_uuid, vm_uuid, "the catalog's record of the set does not load", why);
  // The new VM is shaped after this set and its disks are filled from it: it must be a set of
  // the asked VM, job source and pool, whatever the view answered.
  const json_spirit::String_type* const resource =
      json_spirit::object_get_str(catalog.get_obj(), "resource_uuid");
  bool in_pool = pool_uuid == nullptr || pool_uuid->empty();
  for (const Backup_Set_Storage& s : bset.storages)
    in_pool = in_pool || s.pool_uuid == *pool_uuid;
  if (bset.vm_uuid != vm_uuid || (resource != nullptr && *resource != resource_uuid) || !in_pool)
    return fail(resource_uuid, vm_uuid,
                "the catalog answered backup set " + bset.uuid + " of VM " + bset.vm_uuid +
                    ", not one of this VM, job source and pool (time point '" + timepoint + "')",
                why);
  if (chain == nullptr)
    return true;
  chain->assign(sets.size(), FusionCompute_Backup_Set());
  for (std::size_t i = 0; i + 1 < sets.size(); ++i)
    if (sets[i].type() != json_spirit::obj_type || !load_backup_set(sets[i].get_obj(), (*chain)[i]))
      return fail(resource_uuid, vm_uuid,
                  "the catalog's record of set " + std::to_string(i + 1) + " of the chain of set " +
                      bset.uuid + " does not load",
                  why);
  chain->back() = bset;
  return true;
}

} // namespace fusioncompute
