#pragma once
// The parameter set of restoring one VM.
#include "backup/fusioncompute/agent/common/vm_base_param.h"

#include <map>
#include <string>
#include <vector>

namespace fusioncompute {

class VM_Restore_Param : public VM_Base_Param {
public:
  // The VM whose backup sets are restored (object "backup_set_source_vm").
  struct Backup_Set_Source_VM {
    std::string vm_uuid;
    std::string vm_name;

    bool operator<<(const json_spirit::Object& obj);
    void operator>>(json_spirit::Object& obj) const;
  };

  // The VM restored into (object "restore_target_vm").
  struct Restore_Target_VM {
    bool original_restore = false;  // true: the existing VM of the entry; false: a new VM
    std::string vm_name;
    std::string vm_uri;
    std::string location_urn;  // the site, cluster or host the VM lives in

    bool operator<<(const json_spirit::Object& obj);
    void operator>>(json_spirit::Object& obj) const;
  };

  // The base keys, then "start_vm", "timepoint", "backup_set_source_vm", "restore_target_vm",
  // "reserve_mac", "rollback_snap_uri" (required) and "pool_uuid", "bset_uuid", "disk_holders"
  // (optional). false after logging.
  bool operator<<(const json_spirit::Object& obj);
  // snapshot_before_overwrite_ is not written: it stays with the executor.
  void operator>>(json_spirit::Object& obj) const;

  const std::string& name() const { return restore_target_vm_.vm_name; }
  std::string uri() const { return restore_target_vm_.vm_uri; }

  Backup_Set_Source_VM backup_set_source_vm_;
  Restore_Target_VM restore_target_vm_;
  bool reserve_mac_ = false;
  bool snapshot_before_overwrite_ = true;
  bool start_vm_ = false;
  std::string bset_uuid_;
  std::string timepoint_;
  std::string pool_uuid_;  // empty: each backup set's source pool
  std::string rollback_snap_uri_;
  // The other VMs that the job found holding a disk the restore writes (a disk of two VMs), all
  // stopped: the servant holds their locks with the target's. Uuid -> name; each is written as
  // {"uuid", "name"} (a plain uuid string reads too).
  std::map<std::string, std::string> disk_holders_;
};

} // namespace fusioncompute
