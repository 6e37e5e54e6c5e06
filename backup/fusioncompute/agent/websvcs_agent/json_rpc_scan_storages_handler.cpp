/*
 * Answers a storage scan. After the same request checks as the other handlers, it loads the VRM
 * account for "uuid", logs in and queries the sites. For each site it reads the datastores through
 * page_through and writes each one's name, status, uri, urn and storage_type under the site's URN.
 * One site whose datastores cannot be read whole fails the whole answer.
 */
#include "backup/fusioncompute/agent/websvcs_agent/json_rpc_scan_storages_handler.h"

#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/get_vrm_info.h"
#include "backup/fusioncompute/agent/common/lister_paging.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/fusioncompute/agent/websvcs_agent/websvcs_request.h"
#include "backup/job/service_factory.h"

#include <ace/Log_Msg.h>

#include <string>

namespace fusioncompute {

bool scan_storages(FusionCompute_VCenter& vcenter, const FusionCompute_Site& site,
                   Datastores& stors)
{
  // The site's datastore collection URL, used for each page query and in the log line.
  const std::string url = site.uri() + "/datastores";
  Datastores page;
  Datastores found;
  // The first lambda fetches one page at offset and size into page, the second gives each
  // datastore's uri as its key, and the third collects each datastore page_through passes on into
  // found.
  const List_Read read = page_through(
      url, -1, page,
      [&](int offset, int size, List_Page& held) {
        return vcenter.query_datastores(url, "", "", offset, size, page, &held);
      },
      [](const Datastore_var& ds) { return ds->uri; },
      [&](const Datastore_var& ds) { found.push_back(ds); });
  // Only the kept-changing outcome is logged here; any other outcome short of COMPLETE returns
  // false without a line of its own.
  if (read == List_Read::KEPT_CHANGING)
    ACE_ERROR((LM_ERROR,
               "The datastores of '%s' kept changing while they were read; no list of them "
               "can be answered as complete.\n",
               url.c_str()));
  // Datastores gather in found and reach stors only on COMPLETE, so a failed read leaves stors
  // exactly as the caller passed it.
  if (read != List_Read::COMPLETE)
    return false;
  stors.insert(stors.end(), found.begin(), found.end());
  return true;
}

int JSON_RPC_Scan_Storages_Handler::handle_object_i(JSON_RPC_Channel_var channel,
                                                    JSON_RPC_Object_var obj)
{
  FUSIONCOMPUTE_CHECK_JSON_RPC_REQUEST(obj, -1);
  const JSON_RPC_Object& request = *obj;
  if (request.params.type() != json_spirit::obj_type)
    return send_error(*channel, request, JSON_RPC_E_INVALID_PARAMS,
                      "Invalid params: params type must be object.");
  // Null when "uuid" is absent or is not a string, and both cases get the same invalid-params
  // answer.
  const json_spirit::String_type* const uuid =
      json_spirit::object_get_str(request.params.get_obj(), "uuid");
  if (uuid == nullptr)
    return send_error(*channel, request, JSON_RPC_E_INVALID_PARAMS,
                      "Invalid params: 'uuid' is expected as string in params.");

  Vrm_Info info;
  // Fails before any VRM contact when no account is kept for this uuid; the uuid is logged only in
  // printable form.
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

  // Allocated after the login but before any site is queried, so running out of memory costs no
  // datastore reads.
  std::unique_ptr<JSON_RPC_Response> response = make_response_nothrow(request);
  if (!response)
    return send_error(*channel, request, JSON_RPC_E_INTERNAL_ERROR,
                      "Internal error, out of memory.");
  FusionCompute_Sites sites;
  // With no sites the loop below does not run and the answer is an empty object.
  if (!vcenter.query_sites(sites))
    return send_error(*channel, request, JSON_RPC_E_INTERNAL_ERROR, "Failed to query sites");

  json_spirit::Object result;
  // Each site starts with a fresh stors, so one site's datastores never carry into the next site's
  // array.
  for (const FusionCompute_Site& site : sites) {
    Datastores stors;
    // The sites already scanned go with the failure: a partial answer is no answer.
    if (!scan_storages(vcenter, site, stors))
      return send_error(*channel, request, JSON_RPC_E_INTERNAL_ERROR,
                        "Failed to query datastores");
    // Reserved to the site's datastore count, so the array is sized once.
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
    // The site's URN is the key, e.g. {"<site urn>": [{"name": ..., "uri": ...}, ...]}.
    result[site.urn()] = std::move(arr);
  }
  response->result = std::move(result);
  return channel->send(*response);
}

} // namespace fusioncompute

// Disposes of a handler through gobble_service_object; the factory below passes it with each
// handler it makes.
FUSIONCOMPUTE_EXPORT void _gobble_JSON_RPC_FusionCompute_Scan_Storages_Handler(void* p)
{
  gobble_service_object<JSON_RPC_Handler>(p);
}

// Exported factory that builds a JSON_RPC_Scan_Storages_Handler and returns it as a
// JSON_RPC_Thread_Handler.
FUSIONCOMPUTE_EXPORT JSON_RPC_Thread_Handler* _make_JSON_RPC_FusionCompute_Scan_Storages_Handler(
    JSON_RPC_Handler_Exterminator* gobbler)
{
  return make_service_object<fusioncompute::JSON_RPC_Scan_Storages_Handler,
                             JSON_RPC_Thread_Handler>(
      gobbler, &_gobble_JSON_RPC_FusionCompute_Scan_Storages_Handler);
}
