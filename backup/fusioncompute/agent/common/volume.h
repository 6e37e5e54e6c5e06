#pragma once
// One disk of a VM as VRM reports it inside the VM's configuration.
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fusioncompute {

struct Vol_Snapshot;

struct Volume {
  using LUN_WWNs = std::vector<std::string>;
  using LUN_WWNs_var = std::shared_ptr<LUN_WWNs>;

  LUN_WWNs_var luns;
  std::string name;            // "diskName"
  std::string uri;             // derived from urn
  std::string urn;             // "volumeUrn"
  std::string uuid;            // "volumeUuid"
  std::string datastore_urn;   // "datastoreUrn"
  std::string datastore_name;  // "datastoreName"
  std::string storage_type;    // "storageType": "DSWARE", "FusionOneStorage" or "normal"
  std::string pci_type;        // "pciType"
  std::string volume_url;      // "volumeUrl", optional
  // This volume's entry in the VM snapshot currently bound to the VM.
  std::weak_ptr<Vol_Snapshot> curr_snapshot;
  std::int32_t quantity = 0;  // GiB
  std::int32_t sequence_num = 0;
  bool indep = false;  // "indepDisk"
  bool thin = false;   // "isThin"

  // One disk object; every key but "volumeUrl" required, and "volumeUrn" must be a VRM URN.
  // false after logging.
  bool load(const json_spirit::Value& obj);

  // Capacity in bytes.
  std::uint64_t size() const;
  bool is_dsware_storage() const;
  bool is_nfs_storage() const;
  bool is_fusionone_storage() const;
  // DSWare and FusionOne volumes keep the VM's last snapshot after a backup.
  bool need_keep_last_snapshot() const;
};

using Volume_var = std::shared_ptr<Volume>;
using Volumes = std::vector<Volume_var>;

} // namespace fusioncompute
