/*
 * Fills a Network_Adapter from one NIC object of VRM's answer; the extraction runs inside
 * load_or_log, so a failed required key is logged with this message and yields false.
 */
#include "backup/fusioncompute/agent/common/network_adapter.h"

#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_load.h"

namespace fusioncompute {

bool Network_Adapter::operator<<(const json_spirit::Object& obj)
{
  return json_spirit::load_or_log("Failed to parse network adapter: %s\n", [&] {
    json_spirit::extract_or_throw(obj)
        ("name", name, false)
        ("ip", ip, false)
        ("mac", mac, true)
        ("portGroupUrn", port_group_urn, false)
        ("portGroupName", port_group_name, false)
        ("sequenceNum", sequence_num, true);
  });
}

} // namespace fusioncompute
