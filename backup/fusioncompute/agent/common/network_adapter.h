#pragma once
// One NIC of a VM as VRM reports it.
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fusioncompute {

struct Network_Adapter {
  std::string name;
  std::string ip;
  std::string mac;
  std::string port_group_urn;   // "portGroupUrn"
  std::string port_group_name;  // "portGroupName"
  std::int32_t sequence_num = 0;

  // "mac" and "sequenceNum" required, the rest optional; false after logging.
  bool operator<<(const json_spirit::Object& obj);
};

using Network_Adapters = std::vector<Network_Adapter>;

} // namespace fusioncompute
