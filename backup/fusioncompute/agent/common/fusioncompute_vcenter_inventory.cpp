// The facade's read-only inventory queries: one request per call, records loaded into the
// lists of the object model.
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"

#include "backup/fusioncompute/agent/common/log_mask.h"
#include "backup/fusioncompute/agent/common/shared_nothrow.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/json_spirit/json_filter.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/http_query_string.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <exception>
#include <iterator>
#include <utility>

namespace fusioncompute {

namespace {

using Query_Builder = HTTP_Query_String_Builder_T<std::back_insert_iterator<std::string>>;

// VRM's own management VMs carry this group; they are never backed up or listed.
const char VRM_MANAGER_GROUP[] = "VRMGroup";

// Every element of the reply's list and its "total" (when a count), for the paging loop.
void report_page(const json_spirit::Value& val, const json_spirit::Array& arr, List_Page* page)
{
  // A null page means the caller is not paging, so nothing is counted.
  if (page == nullptr)
    return;
  // held is the raw element count of the reply, taken before any filtering by the caller, so the
  // next offset stays in line with VRM's list.
  page->held = arr.size();
  // total is reset first, so a page without a usable count never carries over the figure from an
  // earlier page. Example: a reply with 100 entries and a total of 250 gives held 100 and total
  // 250; a total that integer_fits rejects, or a negative one, gives total -1.
  page->total = -1;
  long long total = -1;
  // val.get_obj() needs val to be an object; every caller checks this before calling here.
  if (json_spirit::integer_fits(json_spirit::object_get_value(val.get_obj(), "total"), total) &&
      total >= 0)
    page->total = total;
}

} // namespace

bool FusionCompute_VCenter::query_list(const std::string& uri, const std::string& scope,
                                       const std::string& name, int offset, int limit,
                                       json_spirit::Value& val)
{
  // Shared by the GET-based paged queries. The URI is checked, offset and limit are always added,
  // and scope and name are added only when non-empty, so an empty filter is left out rather than
  // sent empty.
  QORV_CHECK_EMPTY(uri, false);
  QORV_CHECK_NULL(vrm_, false);
  if (!check_vrm_uri(uri))
    return false;

  // The query string is appended to a copy through a back_inserter, so the caller's URI is not
  // changed.
  std::string req = uri;
  req += '?';
  Query_Builder b(std::back_inserter(req), false);
  b("offset", offset, true, nullptr)("limit", limit, true, nullptr);
  if (!scope.empty())
    b("scope", scope.c_str(), true, true, nullptr);
  if (!name.empty())
    b("name", name.c_str(), true, true, nullptr);

  if (!vrm_->get(req.c_str(), val, true)) {
    ACE_ERROR((LM_ERROR, "Failed to query list interface of fusioncompute : %s.\n", req.c_str()));
    return false;
  }
  return true;
}

bool FusionCompute_VCenter::query_sites(FusionCompute_Sites& sites)
{
  // The path is fixed, so no URI check applies, and unlike the list queries this one is not paged.
  QORV_CHECK_NULL(vrm_, false);
  json_spirit::Value val;
  if (!vrm_->get("/service/sites", val, false)) {
    ACE_ERROR((LM_ERROR, "Failed to get FusionCompute sites.\n"));
    return false;
  }
  // A reply that is not an object fails inside the handler, with the reply in the message.
  try {
    const json_spirit::Array& arr = json_spirit::object_get_array_or_throw(val.get_obj(), "sites");
    // sites is cleared only after the array has been found, so a failed request or a reply without
    // sites leaves the previous list intact; a bad element partway through returns false and keeps
    // the sites loaded before it.
    sites.clear();
    sites.reserve(arr.size());
    for (const json_spirit::Object& obj : arr | json_spirit::get_obj) {
      FusionCompute_Site site;
      if (!(site << obj))
        return false;
      sites.push_back(std::move(site));
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR,
               "Failed to parse the information of FusionCompute site: %s, response: %s\n",
               e.what(), dump_for_log(val).c_str()));
    return false;
  }
  return true;
}

bool FusionCompute_VCenter::query_clusters(const std::string& cluster_uri,
                                           FusionCompute_Clusters& clusters)
{
  QORV_CHECK_EMPTY(cluster_uri, false);
  QORV_CHECK_NULL(vrm_, false);
  if (!check_vrm_uri(cluster_uri))
    return false;
  json_spirit::Value val;
  if (!vrm_->get(cluster_uri.c_str(), val, true)) {
    ACE_ERROR((LM_ERROR, "Failed to get clusters.\n"));
    return false;
  }
  try {
    const json_spirit::Array& arr =
        json_spirit::object_get_array_or_throw(val.get_obj(), "clusters");
    // Not paged: the whole list comes from one GET of the given URI and replaces clusters in the
    // same way as query_sites, with the same partial result when an element fails to load.
    clusters.clear();
    clusters.reserve(arr.size());
    for (const json_spirit::Object& obj : arr | json_spirit::get_obj) {
      FusionCompute_Cluster cluster;
      if (!(cluster << obj))
        return false;
      clusters.push_back(std::move(cluster));
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR,
               "Failed to parse information of FusionCompute cluster: %s, response: %s, uri: %s\n",
               e.what(), dump_for_log(val).c_str(), cluster_uri.c_str()));
    return false;
  }
  return true;
}

bool FusionCompute_VCenter::query_hosts(const std::string& host_uri, const std::string& scope,
                                        const std::string& name, int offset, int limit,
                                        FusionCompute_Hosts& hosts, List_Page* page)
{
  json_spirit::Value val;
  // query_list does the argument, session and URI checks, so they are not repeated here.
  if (!query_list(host_uri, scope, name, offset, limit, val)) {
    ACE_ERROR((LM_ERROR, "Failed to query hosts : %s.\n", host_uri.c_str()));
    return false;
  }
  QORV_CHECK_JSON_OBJECT(val, false);
  // A missing or non-array hosts key shows up here as a null result rather than an exception, so
  // no try block is needed.
  const json_spirit::Array* arr = json_spirit::object_get_array(val.get_obj(), "hosts");
  if (arr == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to parse hosts' query result : %s, uri: %s",
               dump_for_log(val).c_str(), host_uri.c_str()));
    return false;
  }
  // The page is reported before the elements are loaded, so page is filled in even when a bad
  // element later makes the call fail.
  report_page(val, *arr, page);
  // hosts is cleared only after the reply has proved usable; a host that fails to load returns
  // false and keeps the hosts before it.
  hosts.clear();
  hosts.reserve(arr->size());
  for (const json_spirit::Object& obj : *arr | json_spirit::get_obj) {
    FusionCompute_Host host;
    if (!(host << obj))
      return false;
    hosts.push_back(std::move(host));
  }
  return true;
}

bool FusionCompute_VCenter::query_vms(const std::string& vm_uri, const std::string& scope,
                                      const std::string& name, int offset, int limit,
                                      FusionCompute_VMs& vms, List_Page* page)
{
  json_spirit::Value val;
  if (!query_list(vm_uri, scope, name, offset, limit, val)) {
    ACE_ERROR((LM_ERROR, "Failed to query vms : %s.\n", vm_uri.c_str()));
    return false;
  }
  QORV_CHECK_JSON_OBJECT(val, false);
  const json_spirit::Array* arr = json_spirit::object_get_array(val.get_obj(), "vms");
  if (arr == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to parse vms' query result : %s, uri: %s\n",
               dump_for_log(val).c_str(), vm_uri.c_str()));
    return false;
  }
  // VRM counts its own nodes in the page: the raw count moves the offset on.
  report_page(val, *arr, page);
  vms.clear();
  vms.reserve(arr->size());
  for (const json_spirit::Object& obj : *arr | json_spirit::get_obj) {
    FusionCompute_VM vm;
    // A VM that fails to load fails the whole page, and the VMs before it stay in vms.
    if (!(vm << obj))
      return false;
    // Any group that contains VRMGroup anywhere, not only one equal to it, marks a management VM.
    // Example: a page of 100 with 2 such VMs leaves 98 in vms while page->held stays 100.
    if (vm.group().find(VRM_MANAGER_GROUP) != std::string::npos) {
      ACE_DEBUG((LM_DEBUG, "Ignore manager node of vrm, name: %s, urn: %s.\n", vm.name().c_str(),
                 vm.urn().c_str()));
      continue;
    }
    vms.push_back(std::move(vm));
  }
  return true;
}

bool FusionCompute_VCenter::query_datastore(const std::string& datastore_uri,
                                            Datastore& datastore)
{
  QORV_CHECK_EMPTY(datastore_uri, false);
  QORV_CHECK_NULL(vrm_, false);
  if (!check_vrm_uri(datastore_uri))
    return false;
  // After the same checks as the other lookups, the session fetches and parses the datastore
  // itself.
  return vrm_->query_datastore(datastore_uri, datastore);
}

bool FusionCompute_VCenter::query_datastores(const std::string& datastore_uri,
                                             const std::string& scope, const std::string& name,
                                             int offset, int limit, Datastores& datastores,
                                             List_Page* page)
{
  json_spirit::Value val;
  if (!query_list(datastore_uri, scope, name, offset, limit, val)) {
    ACE_ERROR((LM_ERROR, "Failed to query datastores : %s.\n", datastore_uri.c_str()));
    return false;
  }
  QORV_CHECK_JSON_OBJECT(val, false);
  const json_spirit::Array* arr = json_spirit::object_get_array(val.get_obj(), "datastores");
  if (arr == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to parse datastore's query result : %s, uri: %s",
               dump_for_log(val).c_str(), datastore_uri.c_str()));
    return false;
  }
  report_page(val, *arr, page);
  // Unlike hosts and VMs, this list is never cleared, so a caller paging through it must start
  // from an empty list.
  for (const json_spirit::Object& obj : *arr | json_spirit::get_obj) {
    // Each datastore is held by a shared pointer; a failed allocation sets errno to ENOMEM and
    // returns false, keeping the earlier entries.
    Datastore_var ds = make_shared_nothrow<Datastore>();
    if (!ds) {
      errno = ENOMEM;
      return false;
    }
    if (!ds->load(obj))
      return false;
    datastores.push_back(std::move(ds));
  }
  return true;
}

bool FusionCompute_VCenter::query_folders(const std::string& folder_uri,
                                          const std::string& parent_obj_urn, int type,
                                          FusionCompute_Folders& folders)
{
  QORV_CHECK_EMPTY(folder_uri, false);
  QORV_CHECK_NULL(vrm_, false);
  if (!check_vrm_uri(folder_uri))
    return false;

  // Not paged: only the two optional filters go into the query string, so with neither of them the
  // request is the bare URI followed by '?'.
  std::string req = folder_uri;
  req += '?';
  Query_Builder b(std::back_inserter(req), false);
  if (!parent_obj_urn.empty())
    b("parentObjUrn", parent_obj_urn.c_str(), true, true, nullptr);
  // type follows FusionCompute_Folder::Type, where 0 asks for cluster folders and 1 for VM
  // folders.
  if (type >= 0)
    b("type", type, true, nullptr);

  json_spirit::Value val;
  if (!vrm_->get(req.c_str(), val, true)) {
    ACE_ERROR((LM_ERROR, "Failed to query folders : %s.\n", req.c_str()));
    return false;
  }
  QORV_CHECK_JSON_OBJECT(val, false);
  const json_spirit::Array* arr = json_spirit::object_get_array(val.get_obj(), "folders");
  if (arr == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to parse folders' query result : %s, uri: %s\n",
               dump_for_log(val).c_str(), req.c_str()));
    return false;
  }
  // Reserves on top of what folders already holds, because results are appended; a failure partway
  // through keeps the earlier folders.
  folders.reserve(folders.size() + arr->size());
  for (const json_spirit::Object& obj : *arr | json_spirit::get_obj) {
    FusionCompute_Folder_var folder = make_shared_nothrow<FusionCompute_Folder>();
    if (!folder) {
      errno = ENOMEM;
      return false;
    }
    if (!(*folder << obj))
      return false;
    folders.push_back(std::move(folder));
  }
  return true;
}

bool FusionCompute_VCenter::query_portgroups(const std::string& portgroup_uri,
                                             const std::string& name, int offset, int limit,
                                             Portgroups& portgroups, List_Page* page)
{
  QORV_CHECK_EMPTY(portgroup_uri, false);
  QORV_CHECK_NULL(vrm_, false);
  if (!check_vrm_uri(portgroup_uri))
    return false;

  // Port groups are queried by POST with a JSON body instead of a query string. Offset and limit
  // are always sent, and names is sent as a one-element array only when a name is given. Example:
  // name pg1 with offset 0 and limit 100 sends offset 0, limit 100 and names ["pg1"].
  json_spirit::Object body;
  body["offset"] = offset;
  body["limit"] = limit;
  if (!name.empty())
    body["names"] = json_spirit::Array{json_spirit::Value(name)};

  json_spirit::Value val;
  if (!vrm_->post(portgroup_uri.c_str(), json_spirit::Value(std::move(body)), val)) {
    ACE_ERROR((LM_ERROR, "Failed to query portgroups : %s.\n", portgroup_uri.c_str()));
    return false;
  }
  QORV_CHECK_JSON_OBJECT(val, false);
  const json_spirit::Array* arr = json_spirit::object_get_array(val.get_obj(), "portGroups");
  if (arr == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to parse portgroups' query result : %s, uri: %s\n",
               dump_for_log(val).c_str(), portgroup_uri.c_str()));
    return false;
  }
  report_page(val, *arr, page);
  // Results are appended to portgroups, which is never cleared; a port group that fails to load
  // returns false and keeps the earlier ones.
  for (const json_spirit::Object& obj : *arr | json_spirit::get_obj) {
    Portgroup pg;
    if (!(pg << obj))
      return false;
    portgroups.push_back(std::move(pg));
  }
  return true;
}

} // namespace fusioncompute
