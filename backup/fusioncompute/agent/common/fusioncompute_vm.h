#pragma once
// A VM as VRM reports it: the inventory fields, its configuration, where it runs, its tools, its
// disks and NICs, and the VM snapshot currently bound to it.
#include "backup/fusioncompute/agent/common/fusioncompute_base.h"
#include "backup/fusioncompute/agent/common/network_adapter.h"
#include "backup/fusioncompute/agent/common/vm_snapshot.h"
#include "backup/fusioncompute/agent/common/volume.h"

#include <memory>
#include <string>
#include <vector>

namespace fusioncompute {

class FusionCompute_VM : public FusionCompute_Base {
public:
  enum Status : int { RUNNING = 0, STOPPED = 1, UNKNOWN = 2 };

  FusionCompute_VM() { type_ = FusionCompute_Type_VM; }

  // The base keys, then "uuid", "isTemplate", "location", "hostUrn", "status", "pvDriverStatus"
  // (required), "locationName", "group", "hostName", "description", "osOptions", "vmConfig"
  // (optional).
  // false after logging; errno ENOMEM without a message when a volume cannot be allocated.
  bool operator<<(const json_spirit::Object& obj) override;

  const std::string& uuid() const { return uuid_; }
  const std::string& location_urn() const { return location_urn_; }
  const std::string& location_name() const { return location_name_; }
  const std::string& group() const { return group_; }
  const std::string& os_type() const { return os_type_; }
  const std::string& host_urn() const { return host_urn_; }
  const std::string& host_name() const { return host_name_; }
  const std::string& boot_firmware() const { return boot_firmware_; }
  // What the VM's maker wrote about it (a restore writes the token of its request there).
  const std::string& description() const { return description_; }
  int os_version() const { return os_version_; }
  int cpu_quantity() const { return cpu_quantity_; }
  int memory_quantity() const { return memory_quantity_; }
  bool is_template() const { return template_; }
  bool vm_tool_running() const { return vm_tool_running_; }
  Status status() const { return status_; }
  // VRM's own word for the VM's state ("running", "stopped", "migrating", ...).
  const std::string& vrm_status() const { return vrm_status_; }
  const Volumes& volumes() const { return vols_; }
  // The record listed the VM's disks ("vmConfig" with "disks"): a record without them tells
  // nothing of the disks the VM holds.
  bool disks_listed() const { return disks_listed_; }
  const Network_Adapters& nics() const { return nics_; }

  std::weak_ptr<VM_Snapshot> snapshot() const { return snap_; }
  // Binds a VM snapshot: every volume's link is cleared, then set to its entry in the snapshot
  // (matched by volume URI). A volume the snapshot lacks is logged and left unlinked. An empty
  // pointer changes nothing.
  void snapshot(VM_Snapshot_var snap);

  // The first volume of that uuid, sequence number or name; empty when none.
  std::shared_ptr<const Volume> get_volume(const std::string& uuid) const;
  Volume_var get_volume(const std::string& uuid);
  std::shared_ptr<const Volume> get_volume(int sequence_num) const;
  Volume_var get_volume(int sequence_num);
  std::shared_ptr<const Volume> get_volume_by_name(const std::string& name) const;
  Volume_var get_volume_by_name(const std::string& name);

  // Running, with at least one DSWare or NFS disk: such a VM is backed up only with its tools
  // running.
  bool need_vm_tools() const;

private:
  bool template_ = false;
  bool vm_tool_running_ = false;
  bool disks_listed_ = false;
  Status status_ = UNKNOWN;  // hides the base's status text in this class
  int os_version_ = 401;
  int cpu_quantity_ = 0;
  int memory_quantity_ = 0;
  std::string os_type_ = "Other";
  std::string uuid_;
  std::string vrm_status_;
  std::string location_urn_;
  std::string location_name_;
  std::string group_;
  std::string host_urn_;
  std::string host_name_;
  std::string boot_firmware_ = "BIOS";
  std::string description_;
  Volumes vols_;
  Network_Adapters nics_;
  VM_Snapshot_var snap_;
};

using FusionCompute_VMs = std::vector<FusionCompute_VM>;

} // namespace fusioncompute
