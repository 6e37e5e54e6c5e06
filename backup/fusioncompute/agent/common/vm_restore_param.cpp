/*
 * Loads and dumps the restore parameters of one VM as JSON, after the keys that VM_Base_Param
 * handles. The two nested objects, the VM whose backup sets are restored and the VM restored into,
 * have their own loaders and dumpers; the outer loader keeps only pointers to their JSON objects
 * and hands them on after its own keys have loaded. disk_holders reads plain uuid strings or
 * {uuid, name} objects into a uuid-to-name map and is always written back as objects.
 */
#include "backup/fusioncompute/agent/common/vm_restore_param.h"

#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_insert.h"
#include "backup/json_spirit/json_load.h"

namespace fusioncompute {

bool VM_Restore_Param::Backup_Set_Source_VM::operator<<(const json_spirit::Object& obj)
{
  return json_spirit::load_or_log("Failed to load parameters of restore source vm: %s\n", [&] {
    json_spirit::extract_or_throw(obj)("vm_uuid", vm_uuid, true)("vm_name", vm_name, true);
  });
}

void VM_Restore_Param::Backup_Set_Source_VM::operator>>(json_spirit::Object& obj) const
{
  json_spirit::insert(obj)("vm_uuid", vm_uuid)("vm_name", vm_name);
}

bool VM_Restore_Param::Restore_Target_VM::operator<<(const json_spirit::Object& obj)
{
  return json_spirit::load_or_log("Failed to load parameters of restore target vm: %s\n", [&] {
    json_spirit::extract_or_throw(obj)
        ("original_restore", original_restore, true)
        ("vm_name", vm_name, true)
        ("vm_uri", vm_uri, true)
        ("location_urn", location_urn, true);
  });
}

void VM_Restore_Param::Restore_Target_VM::operator>>(json_spirit::Object& obj) const
{
  json_spirit::insert(obj)
      ("original_restore", original_restore)
      ("vm_name", vm_name)
      ("vm_uri", vm_uri)
      ("location_urn", location_urn);
}

bool VM_Restore_Param::operator<<(const json_spirit::Object& obj)
{
  // Base keys first; a failure there stops before any restore key is read.
  if (!VM_Base_Param::operator<<(obj))
    return false;
  const json_spirit::Object* source_vm = nullptr;
  const json_spirit::Object* target_vm = nullptr;
  const json_spirit::Array* holders = nullptr;
  if (!json_spirit::load_or_log("Failed to load parameters of restore : %s\n", [&] {
        json_spirit::extract_or_throw(obj)
            ("start_vm", start_vm_, true)
            ("timepoint", timepoint_, true)
            ("pool_uuid", pool_uuid_, false)
            ("bset_uuid", bset_uuid_, false)
            ("backup_set_source_vm", source_vm, true)
            ("restore_target_vm", target_vm, true)
            ("reserve_mac", reserve_mac_, true)
            ("rollback_snap_uri", rollback_snap_uri_, true)
            ("disk_holders", holders, false);
        // Cleared first, so holders from an earlier load do not survive a load that lacks them;
        // with the key absent the map stays empty.
        disk_holders_.clear();
        if (holders != nullptr)
          for (const json_spirit::Value& v : *holders) {
            std::string uuid;
            std::string name;
            // ["u1", {"uuid":"u2","name":"db"}] gives u1 -> "" and u2 -> "db"; any other value
            // type leaves uuid empty and throws below.
            if (v.type() == json_spirit::str_type)
              uuid = v.get_str();
            else if (v.type() == json_spirit::obj_type)
              json_spirit::extract_or_throw(v.get_obj())("uuid", uuid, true)("name", name, false);
            if (uuid.empty())
              throw json_spirit::Value_Error("key \"disk_holders\" holds no VM uuid");
            // A uuid given twice keeps the last name.
            disk_holders_[uuid] = name;
          }
      }))
    return false;
  // Both keys are required, so after a successful extract both pointers are set; the target loads
  // only when the source has loaded.
  return (backup_set_source_vm_ << *source_vm) && (restore_target_vm_ << *target_vm);
}

void VM_Restore_Param::operator>>(json_spirit::Object& obj) const
{
  VM_Base_Param::operator>>(obj);
  json_spirit::insert(obj)
      ("start_vm", start_vm_)
      ("timepoint", timepoint_)
      ("pool_uuid", pool_uuid_)
      ("bset_uuid", bset_uuid_)
      ("reserve_mac", reserve_mac_)
      ("rollback_snap_uri", rollback_snap_uri_);
  // An empty map writes no key, which loads back empty because the key is optional.
  if (!disk_holders_.empty()) {
    json_spirit::Array holders;
    for (const auto& h : disk_holders_) {
      json_spirit::Object holder;
      holder["uuid"] = h.first;
      holder["name"] = h.second;
      holders.push_back(json_spirit::Value(std::move(holder)));
    }
    obj["disk_holders"] = std::move(holders);
  }
  backup_set_source_vm_ >> json_spirit::to_new_object(obj["backup_set_source_vm"]);
  restore_target_vm_ >> json_spirit::to_new_object(obj["restore_target_vm"]);
}

} // namespace fusioncompute
