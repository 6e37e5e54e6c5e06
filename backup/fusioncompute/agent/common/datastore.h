#pragma once
// A datastore with its capacities, the hosts that reach it and the storage units behind it.
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fusioncompute {

struct Datastore {
  struct Storage_Unit {
    std::string su_name;  // "suName", optional
    std::string urn;      // required
    std::string sd_name;  // "sdName", optional

    // false after logging (with the unit's JSON) when "urn" is missing or a key mistyped.
    bool load(const json_spirit::Object& obj);
  };
  using Storage_Units = std::vector<Storage_Unit>;

  std::string name;
  std::int32_t actual_capacity_gb = 0;   // "actualCapacityGB"
  std::int32_t actual_free_size_gb = 0;  // "actualFreeSizeGB"
  std::int32_t used_size_gb = 0;         // "usedSizeGB"
  bool thin = false;                     // "isThin"
  std::string status;
  std::string storage_type;  // "storageType"
  Storage_Units storage_units;
  std::string su_name;  // "suName"
  std::string su_urn;   // "suUrn"
  std::int32_t thin_rate = 0;  // "thinRate"
  std::string uri;
  std::string urn;
  std::vector<std::string> hosts;

  // Every key required, the arrays "hosts" (strings) and "storageUnits" (objects) included.
  // false after logging.
  bool load(const json_spirit::Object& obj);
};

using Datastore_var = std::shared_ptr<Datastore>;
using Datastores = std::vector<Datastore_var>;

} // namespace fusioncompute
