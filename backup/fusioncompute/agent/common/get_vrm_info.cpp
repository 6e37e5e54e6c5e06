/*
 * Fetches an agent instance's stored VRM account over the host's JSON-RPC bridge and leaves the
 * verdict on the answer to Vrm_Info::load, whose result is returned as is.
 */
#include "backup/fusioncompute/agent/common/get_vrm_info.h"

#include "backup/json_spirit/json_insert.h"
#include "backup/qorv/check_macros.h"
#include "platform/jsonrpc/global_json_rpc.h"

namespace fusioncompute {

bool get_vrm_info(const std::string& uuid, Vrm_Info& info)
{
  json_spirit::Value result;
  if (!global_json_rpc("fusioncompute.query", json_spirit::Object_Maker()("uuid", uuid), -1,
                       result, json_spirit::null_type, -1))
    return false;
  QORV_CHECK_JSON_OBJECT(result, false);
  return info.load(result.get_obj());
}

} // namespace fusioncompute
