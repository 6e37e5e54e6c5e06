#pragma once
// One storage row of the backup server: a FusionCompute storage back end registered for an agent
// host (for FusionOne, the Ceph client user and configuration file). Servants key their rows by
// `urn`, the datastore URN that disks refer to.
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <string>

namespace fusioncompute {

struct FusionCompute_Storage_Base {
  std::uint64_t id = 0;
  std::string uuid;
  std::string host_uuid;
  std::string name;
  std::string site_urn;
  std::string urn;
  std::string type;
  std::string username;
  std::string config_file_path;
  json_spirit::Object extended_attrs;

  FusionCompute_Storage_Base() = default;
  FusionCompute_Storage_Base(FusionCompute_Storage_Base&&) = default;
  FusionCompute_Storage_Base& operator=(FusionCompute_Storage_Base&&) = default;
  FusionCompute_Storage_Base(const FusionCompute_Storage_Base&) = default;
  FusionCompute_Storage_Base& operator=(const FusionCompute_Storage_Base&) = default;

  // val must be an object: "id" and "uuid" optional; "name", "username", "urn", "site_urn",
  // "type", "host_uuid", "config_file_path" and the object "extended_attrs" required.
  // false after logging otherwise.
  bool load(const json_spirit::Value& val);
  // All ten keys.
  json_spirit::Object dump() const;
};

} // namespace fusioncompute

#include <map>

namespace fusioncompute {

// The registered storage rows of an agent host, by their `urn` (a datastore URN).
using Storage_Base_Map = std::map<std::string, FusionCompute_Storage_Base>;

} // namespace fusioncompute
