#pragma once
// A cluster as VRM reports it; unlike the other inventory records its URN is read, not derived.
#include "platform/json/json_spirit_value.h"

#include <string>
#include <vector>

namespace fusioncompute {

class FusionCompute_Cluster {
public:
  // "name", "urn", "uri" required; false after logging.
  bool operator<<(const json_spirit::Object& obj);

  const std::string& name() const { return name_; }
  const std::string& uri() const { return uri_; }
  const std::string& urn() const { return urn_; }

private:
  std::string name_;
  std::string urn_;
  std::string uri_;
};

using FusionCompute_Clusters = std::vector<FusionCompute_Cluster>;

} // namespace fusioncompute
