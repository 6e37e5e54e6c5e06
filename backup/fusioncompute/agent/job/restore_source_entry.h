#pragma once
// One element of a restore job source's "entries": the backed-up VM whose backups are restored
// ("source") and how the target is to look ("options"). Loaded from JSON; a record that failed
// to load is dropped by its caller.
#include "platform/json/json_spirit_value.h"

#include <string>
#include <vector>

namespace fusioncompute {

struct Restore_Source_Entry {
  struct Source {
    std::string vm_name;
    std::string vm_uri;
    std::string vm_uuid;            // key of the VM's backup sets in the catalog
    std::string catalog_pool_uuid;  // empty: any pool
  };

  // A NIC of a new target VM, matched to a backed-up NIC by original_name.
  struct Network_Adapter {
    std::string name;
    std::string original_name;
    std::string port_group_urn;
    int sequence_num = -1;
  };

  // Placement of a backed-up disk (matched by uuid) on a new target VM.
  struct Volume {
    std::string datastore_urn;  // empty: the backed-up disk's datastore
    std::string name;
    std::string uuid;
    int sequence_num = -1;
  };

  struct Options {
    std::string location_urn;
    std::string restore_timepoint;
    std::string restore_vm_name;
    std::string restore_vm_uri;  // empty: a new VM is created
    std::vector<Network_Adapter> network_adapters;
    std::vector<Volume> volumes;

    // The first element that matches exactly, or null; valid while the record is unchanged.
    const Network_Adapter* get_network_adapter(const std::string& name) const;
    const Network_Adapter* get_network_adapter(int sequence_num) const;
    const Volume* get_volume(const std::string& uuid) const;
    const Volume* get_volume(int sequence_num) const;
  };

  Source source;
  Options options;

  // Fills a fresh record from one entry; false after logging when a required key is missing or
  // of another kind (the record may then be partly filled).
  bool operator<<(const json_spirit::Object& obj);
};

} // namespace fusioncompute
