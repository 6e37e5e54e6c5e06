/*
 * Answers a list request. It checks that the message is a request with object params, extracts the
 * named fields and refuses an unknown subtype before any VRM work. Then it loads the VRM account
 * kept for "uuid", logs into VRM and hands type, view and url to a Lister, which either searches
 * or lists one level. The items found become the result. Every failure on the way goes back as an
 * error answer with a fixed text, and nothing outlives the call.
 */
#include "backup/fusioncompute/agent/websvcs_agent/json_rpc_list_handler.h"

#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/get_vrm_info.h"
#include "backup/fusioncompute/agent/common/lister.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/fusioncompute/agent/websvcs_agent/websvcs_request.h"
#include "backup/job/service_factory.h"
#include "backup/json_spirit/json_extract.h"

#include <ace/Log_Msg.h>

#include <climits>
#include <exception>
#include <string>

namespace fusioncompute {

int JSON_RPC_List_Handler::handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj)
{
  FUSIONCOMPUTE_CHECK_JSON_RPC_REQUEST(obj, -1);
  const JSON_RPC_Object& request = *obj;
  // Params that are not an object get an invalid-params answer with no message at all, unlike the
  // parse failure below, which carries "Invalid params".
  if (request.params.type() != json_spirit::obj_type)
    return send_error(*channel, request, JSON_RPC_E_INVALID_PARAMS, nullptr);

  std::string uuid;
  std::string subtype;
  std::string view;
  std::string type;
  std::string url;
  std::string urn;
  std::string search_type;
  std::string name;
  // Stays at MAX_SEARCH_RESULTS (300) when the request has no "search_limit"; a value given is
  // read through checked with the range 0 to INT_MAX.
  int search_limit = MAX_SEARCH_RESULTS;
  try {
    // A negative limit would make the search read every site to its end.
    json_spirit::extract_or_throw(request.params.get_obj())
        ("uuid", uuid, true)
        ("subtype", subtype, true)
        ("view", view, true)
        ("type", type, false)
        ("url", url, false)
        ("urn", urn, false)
        ("search_type", search_type, false)
        ("name", name, false)
        ("search_limit", json_spirit::checked(search_limit, 0, INT_MAX), false);
  } catch (const std::exception& e) {
    // The exception text reaches only the log; the peer sees the fixed "Invalid params".
    ACE_ERROR((LM_ERROR, "Failed to parse params : %s\n", e.what()));
    return send_error(*channel, request, JSON_RPC_E_INVALID_PARAMS, "Invalid params");
  }
  // Refused before any VRM login: a request that cannot be answered costs VRM nothing.
  const bool search = subtype == "search";
  if (!search && subtype != "inventory")
    return send_error(*channel, request, JSON_RPC_E_INVALID_PARAMS, "Invalid subtype");
  // An empty or absent type falls back to "Site" before the Lister sees it.
  if (type.empty())
    type = "Site";
  // A given url wins over urn: the urn is turned into url only when url is empty, so a request
  // with both uses url as it stands.
  if (url.empty() && !urn.empty())
    urn_to_uri(urn, url);

  Vrm_Info info;
  if (!get_vrm_info(uuid, info)) {
    ACE_ERROR((LM_ERROR, "Failed to get the configuration of vrm of host '%s'.\n",
               printable_for_log(uuid).c_str()));
    return send_error(*channel, request, JSON_RPC_E_INTERNAL_ERROR,
                      "Failed to get the configuration of vrm of host");
  }
  FusionCompute_VCenter vcenter;
  // No message pointer is passed, so the reason for a failed login is not collected and the answer
  // carries a fixed text.
  if (vcenter.login(info, nullptr) != 0)
    return send_error(*channel, request, JSON_RPC_E_INTERNAL_ERROR,
                      "Failed to login virtual center");

  std::unique_ptr<JSON_RPC_Response> response = make_response_nothrow(request);
  if (!response)
    return send_error(*channel, request, JSON_RPC_E_INTERNAL_ERROR,
                      "Internal error, out of memory.");
  json_spirit::Array items;
  Lister lister(type, view, url, vcenter);
  // Only a search takes search_type, name and the limit; a listing takes no filter.
  if (search) {
    if (!lister.search(search_type, name, search_limit, items))
      return send_error(*channel, request, JSON_RPC_E_INTERNAL_ERROR, "Failed to search");
  } else if (!lister.list(items)) {
    return send_error(*channel, request, JSON_RPC_E_INTERNAL_ERROR, "Failed to list items");
  }
  // The items move into the result, so the answer holds a JSON array of whatever the Lister filled
  // in.
  response->result = std::move(items);
  return channel->send(*response);
}

} // namespace fusioncompute

// Disposes of a handler through gobble_service_object; the factory below passes this function
// along with each handler it makes.
FUSIONCOMPUTE_EXPORT void _gobble_JSON_RPC_FusionCompute_List_Handler(void* p)
{
  gobble_service_object<JSON_RPC_Handler>(p);
}

// Exported factory that builds a JSON_RPC_List_Handler and returns it as a
// JSON_RPC_Thread_Handler.
FUSIONCOMPUTE_EXPORT JSON_RPC_Thread_Handler* _make_JSON_RPC_FusionCompute_List_Handler(
    JSON_RPC_Handler_Exterminator* gobbler)
{
  return make_service_object<fusioncompute::JSON_RPC_List_Handler, JSON_RPC_Thread_Handler>(
      gobbler, &_gobble_JSON_RPC_FusionCompute_List_Handler);
}
