#pragma once
// A VRM snapshot of a VM and the snapshot of each of its volumes, as VRM reports them.
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fusioncompute {

struct Vol_Snapshot {
  std::string vol_uri;              // "volumeUri": volumes are matched by it
  std::string storage_type;         // "storageType"
  std::string datastore_urn;        // "datastoreUrn"
  std::string uuid;                 // "snapUuid"
  std::string vol_cbt_create_time;  // "volCBTCreateTime"
  std::string chg_id;               // "chgID"
  std::string snap_name_on_dev;     // "snapNameOnDev"
  std::string snapshot_inner;       // "snapshotInner"

  // One element of "volsnapshots". false after logging when it is not an object or a required
  // key is missing or mistyped.
  bool load(const json_spirit::Value& obj);
};

using Vol_Snapshot_var = std::shared_ptr<Vol_Snapshot>;
using Vol_Snapshots = std::vector<Vol_Snapshot_var>;

struct VM_Snapshot {
  std::string uri;
  std::string urn;
  std::string name;
  std::string type;
  std::string status;
  std::int32_t core_num = 0;     // "coreNum"
  std::int32_t memory_size = 0;  // "memorySize"
  Vol_Snapshots vol_snapshots;   // "volsnapshots", in VRM's order

  // VRM's snapshot object; every key required. false after logging (errno ENOMEM, no message,
  // when a volume snapshot cannot be allocated).
  bool load(const json_spirit::Value& obj);
  // The first volume snapshot whose vol_uri equals the argument exactly, or empty.
  Vol_Snapshot_var find(const std::string& vol_uri) const;
};

using VM_Snapshot_var = std::shared_ptr<VM_Snapshot>;

} // namespace fusioncompute
