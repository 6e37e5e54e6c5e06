#pragma once
// The catalog record of one FusionCompute VM backup: the VM's attributes, its NICs and its
// volumes with the snapshot each was read from, on top of the generic Backup_Set.
// The nested records are plain values; constructor, destructor, generate and get_volume of the
// set itself belong to the catalog library.
#include "platform/catalog/backup_set.h"

#include <cstdint>
#include <string>
#include <vector>

class FusionCompute_Backup_Set : public Backup_Set {
public:
  struct Volume {
    // The volume snapshot the backup read.
    struct Snapshot {
      std::string uuid;
      std::string snap_name_on_dev;  // name of the snapshot on the storage device
      std::string chg_id;            // change identifier of the volume snapshot
    };

    // True when the volume lives on FusionOne (Ceph RBD) storage; the name is case-sensitive.
    bool is_fusionone_storage() const;

    std::string name;
    std::string urn;
    std::string uuid;
    std::string pci_type;
    std::string storage_type;   // "DSWARE", "FusionOneStorage", "normal"
    std::string datastore_urn;
    bool thin = false;
    std::int32_t quantity = 0;      // GiB
    std::int32_t sequence_num = 0;
    std::uint32_t block_size = 0;   // bytes per changed-block unit of the backup; 0 when unknown
    Snapshot snapshot;
  };

  struct Network_Adapter {
    std::string name;
    std::string ip;
    std::string mac;
    std::string port_group_urn;
    std::string port_group_name;
    std::int32_t sequence_num = 0;
  };

  using Volumes = std::vector<Volume>;
  using Network_Adapters = std::vector<Network_Adapter>;

  FusionCompute_Backup_Set();
  ~FusionCompute_Backup_Set() override;
  FusionCompute_Backup_Set(const FusionCompute_Backup_Set&) = default;
  FusionCompute_Backup_Set& operator=(const FusionCompute_Backup_Set&) = default;
  FusionCompute_Backup_Set(FusionCompute_Backup_Set&&) = default;
  FusionCompute_Backup_Set& operator=(FusionCompute_Backup_Set&&) = default;

  // The base's members plus the VM's (catalog keys "vm_name", "volumes", ...).
  bool generate(json_spirit::Object& out) const override;

  // The volume of that uuid, or null.
  Volume* get_volume(const std::string& uuid);
  const Volume* get_volume(const std::string& uuid) const;

  std::string vm_name;
  std::string vm_uuid;
  std::string vm_uri;
  std::string location_urn;
  std::string os_type;
  std::string snapshot_urn;      // the VM snapshot the backup read
  std::string base_uuid;         // the set this one holds the changes since; empty: none
  std::string boot_firmware;
  std::int32_t os_version = 0;
  std::int32_t cpu_count = 0;
  std::int32_t memory_mbytes = 0;
  Network_Adapters network_adapters;
  Volumes volumes;
};
