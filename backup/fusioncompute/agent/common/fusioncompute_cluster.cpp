/*
 * Reads a cluster's name, URN and URI from VRM JSON, all three required; load_or_log turns a
 * missing or mistyped key into a logged false.
 */
#include "backup/fusioncompute/agent/common/fusioncompute_cluster.h"

#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_load.h"

namespace fusioncompute {

bool FusionCompute_Cluster::operator<<(const json_spirit::Object& obj)
{
  return json_spirit::load_or_log("Failed to load information of FusionCompute cluster: %s.\n", [&] {
    json_spirit::extract_or_throw(obj)("name", name_, true)("urn", urn_, true)("uri", uri_, true);
  });
}

} // namespace fusioncompute
