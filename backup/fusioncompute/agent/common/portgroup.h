#pragma once
// A port group of a distributed virtual switch.
#include "platform/json/json_spirit_value.h"

#include <string>
#include <vector>

namespace fusioncompute {

struct Portgroup {
  std::string uri;
  std::string urn;
  std::string name;

  // All three keys required; false after logging.
  bool operator<<(const json_spirit::Object& obj);
};

using Portgroups = std::vector<Portgroup>;

} // namespace fusioncompute
