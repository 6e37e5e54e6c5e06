#include "backup/fusioncompute/agent/websvcs_agent/json_rpc_scan_storages_handler.h"

#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/get_vrm_info.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/fusioncompute/agent/websvcs_agent/websvcs_request.h"
#include "backup/job/service_factory.h"

#include <ace/Log_Msg.h>

#include <set>
#include <string>

namespace fusioncompute {

bool scan_storages(FusionCompute_VCenter& vcenter, const FusionCompute_Site& site,
                   Datastores& stors)
{
  const std::string url = site.uri() + "/datastores";
  std::set<std::string> seen;
  int offset = 0;
  for (int page = 0; page < SCAN_STORAGES_MAX_PAGES; ++page) {
    const size_t before = stors.size();
    if (!vcenter.query_datastores(url, "", "", offset, SCAN_STORAGES_PAGE_SIZE, stors))
      return false;
    for (size_t i = before; i < stors.size(); ++i) {
      if (!seen.insert(stors[i]->uri).second) {
        ACE_ERROR((LM_ERROR,
                   "VRM answered the datastores of '%s' at offset %d with '%s' again; stopped "
                   "scanning.\n",
                   url.c_str(), offset, printable_for_log(stors[i]->uri).c_str()));
        return false;
      }
    }
    if (stors.size() - before < static_cast<size_t>(SCAN_STORAGES_PAGE_SIZE))
      return true;
    offset += SCAN_STORAGES_PAGE_SIZE;
  }
  ACE_ERROR((LM_ERROR, "Stopped scanning the datastores of '%s' after %d pages.\n", url.c_str(),
             static_cast<int>(SCAN_STORAGES_MAX_PAGES)));
  return false;
}

int JSON_RPC_Scan_Storages_Handler::handle_object_i(JSON_RPC_Channel_var channel,
                                                    JSON_RPC_Object_var obj)
{
  FUSIONCOMPUTE_CHECK_JSON_RPC_REQUEST(obj, -1);
  const JSON_RPC_Object& request = *obj;
  if (request.params.type() != json_spirit::obj_type)
    return send_error(*channel, request, JSON_RPC_E_INVALID_PARAMS,
                      "Invalid params: params type must be object.");
  const json_spirit::String_type* const uuid =
      json_spirit::object_get_str(request.params.get_obj(), "uuid");
  if (uuid == nullptr)
    return send_error(*channel, request, JSON_RPC_E_INVALID_PARAMS,
                      "Invalid params: 'uuid' is expected as string in params.");

  Vrm_Info info;
  if (!get_vrm_info(*uuid, info)) {
    ACE_ERROR((LM_ERROR, "Failed to get the configuration of vrm of host '%s'.\n",
               printable_for_log(*uuid).c_str()));
    return send_error(*channel, request, JSON_RPC_E_INTERNAL_ERROR,
                      "Failed to get vrm's configuration");
  }
  FusionCompute_VCenter vcenter;
  if (vcenter.login(info, nullptr) != 0)
    return send_error(*channel, request, JSON_RPC_E_INTERNAL_ERROR,
                      "Failed to login virtual center");

  std::unique_ptr<JSON_RPC_Response> response = make_response_nothrow(request);
  if (!response)
    return send_error(*channel, request, JSON_RPC_E_INTERNAL_ERROR,
                      "Internal error, out of memory.");
  FusionCompute_Sites sites;
  if (!vcenter.query_sites(sites))
    return send_error(*channel, request, JSON_RPC_E_INTERNAL_ERROR, "Failed to query sites");

  json_spirit::Object result;
  for (const FusionCompute_Site& site : sites) {
    Datastores stors;
    // The sites already scanned go with the failure: a partial answer is no answer.
    if (!scan_storages(vcenter, site, stors))
      return send_error(*channel, request, JSON_RPC_E_INTERNAL_ERROR,
                        "Failed to query datastores");
    json_spirit::Array arr;
    arr.reserve(stors.size());
    for (const Datastore_var& ds : stors) {
      json_spirit::Object o;
      o["name"] = ds->name;
      o["status"] = ds->status;
      o["uri"] = ds->uri;
      o["urn"] = ds->urn;
      o["storage_type"] = ds->storage_type;
      arr.push_back(std::move(o));
    }
    result[site.urn()] = std::move(arr);
  }
  response->result = std::move(result);
  return channel->send(*response);
}

} // namespace fusioncompute

FUSIONCOMPUTE_EXPORT void _gobble_JSON_RPC_FusionCompute_Scan_Storages_Handler(void* p)
{
  gobble_service_object<JSON_RPC_Handler>(p);
}

FUSIONCOMPUTE_EXPORT JSON_RPC_Thread_Handler* _make_JSON_RPC_FusionCompute_Scan_Storages_Handler(
    JSON_RPC_Handler_Exterminator* gobbler)
{
  return make_service_object<fusioncompute::JSON_RPC_Scan_Storages_Handler,
                             JSON_RPC_Thread_Handler>(
      gobbler, &_gobble_JSON_RPC_FusionCompute_Scan_Storages_Handler);
}
