/*
 * Fills a Portgroup from one JSON object; a missing uri, urn or name makes load_or_log log and
 * return false.
 */
#include "backup/fusioncompute/agent/common/portgroup.h"

#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_load.h"

namespace fusioncompute {

bool Portgroup::operator<<(const json_spirit::Object& obj)
{
  return json_spirit::load_or_log("Failed to parse portgroup: %s\n", [&] {
    json_spirit::extract_or_throw(obj)("uri", uri, true)("urn", urn, true)("name", name, true);
  });
}

} // namespace fusioncompute
