// Listing one container level of the inventory, and the paged scans behind it.
#include "backup/fusioncompute/agent/common/lister.h"

#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/lister_paging.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/string_format.h"

#include <ace/Log_Msg.h>

#include <utility>

namespace fusioncompute {

namespace {

// These strings are both what list() compares type_ against, case for case, and the type text each
// item carries back to the caller.
const char TYPE_SITE[] = "Site";
const char TYPE_CLUSTER[] = "Cluster";
const char TYPE_HOST[] = "HostSystem";
const char TYPE_VM[] = "VirtualMachine";
const char TYPE_DATASTORE[] = "Datastore";
const char TYPE_RESTORE_DATASTORE[] = "RestoreDatastore";
const char TYPE_FOLDER[] = "Folder";
const char TYPE_PORTGROUP[] = "PortGroup";

// Only VMs get a power state and hosts get "connected"; every other item keeps the Item default of
// "unknown".
const char STATUS_UNKNOWN[] = "unknown";
const char STATUS_CONNECTED[] = "connected";
const char STATUS_POWERON[] = "poweron";
const char STATUS_POWEROFF[] = "poweroff";

// A site's hosts are asked for with this scope: those outside any cluster.
const char SCOPE_DEFAULT[] = "default";

// The format must hold exactly one %s: "/service/sites/%s/hosts" with site id "1" gives
// "/service/sites/1/hosts".
std::string site_path_i(const char* format, const std::string& site_id)
{
  return string_sprintf(format, site_id.c_str());
}

// Container items always report children, so the browser can open them; uuid stays empty and
// status stays at the Item default.
Lister::Item container_item_i(const std::string& uri, const std::string& name, const char* type)
{
  Lister::Item item;
  item.has_children = true;
  item.uri = uri;
  item.name = name;
  item.type = type;
  return item;
}

} // namespace

// The only place an item gets a uuid. The UNKNOWN status and any value outside the enum both
// become "unknown".
void dump_vm_to_item(const FusionCompute_VM& vm, Lister::Item& item)
{
  item.has_children = false;
  item.uri = vm.uri();
  item.name = vm.name();
  item.uuid = vm.uuid();
  item.type = TYPE_VM;
  switch (vm.status()) {
  case FusionCompute_VM::RUNNING:
    item.status = STATUS_POWERON;
    break;
  case FusionCompute_VM::STOPPED:
    item.status = STATUS_POWEROFF;
    break;
  default:
    item.status = STATUS_UNKNOWN;
    break;
  }
}

Lister::Lister(std::string type, std::string view, std::string uri,
               FusionCompute_VCenter& vcenter)
  : type_(std::move(type)), view_(std::move(view)), uri_(std::move(uri)), vcenter_(vcenter)
{
}

// The children are gathered into a local list first, so arr is cleared only once the listing has
// succeeded. Moving the strings out of each item is fine because the items are discarded
// afterwards; type and status point at constant strings and are copied into the JSON.
bool Lister::list(json_spirit::Array& arr)
{
  Items items;
  if (!list(items))
    return false;
  arr.clear();
  arr.reserve(items.size());
  for (Item& item : items) {
    std::string urn;
    uri_to_urn(item.uri, urn);  // empty when the URI has no URN form
    json_spirit::Object obj;
    obj["has_children"] = item.has_children;
    obj["url"] = std::move(item.uri);
    obj["urn"] = std::move(urn);
    obj["name"] = std::move(item.name);
    obj["uuid"] = std::move(item.uuid);
    obj["type"] = item.type;
    obj["status"] = item.status;
    arr.push_back(std::move(obj));
  }
  return true;
}

// Items are appended, never cleared. An empty container URI skips the check and means the top
// level of the given type. The first matching type wins; an unknown type is logged through
// printable_for_log, since it comes from the request.
bool Lister::list(Items& items)
{
  // The container's URI comes from the request: it must be a VRM path before any use.
  if (!uri_.empty() && !check_vrm_uri(uri_))
    return false;

  if (type_ == TYPE_SITE)
    return list_sites(items);
  if (type_ == TYPE_CLUSTER)
    return list_clusters(items);
  if (type_ == TYPE_HOST)
    return list_hosts(items);
  if (type_ == TYPE_VM)
    return list_vms(items);
  if (type_ == TYPE_DATASTORE)
    return list_datastores(items);
  if (type_ == TYPE_RESTORE_DATASTORE)
    return list_restore_datastores(items);
  if (type_ == TYPE_FOLDER)
    return list_folders(items);
  if (type_ == TYPE_PORTGROUP)
    return list_portgroups(items);
  ACE_ERROR((LM_ERROR, "Unexpected list type of '%s'.\n", printable_for_log(type_).c_str()));
  return false;
}

// Every lister that builds "/service/sites/<id>/..." paths depends on this, so a container URI
// without a site fails before any query is made.
bool Lister::site_id_i(std::string& site_id) const
{
  if (get_site_from_uri(uri_, site_id))
    return true;
  ACE_ERROR((LM_ERROR, "Failed to extract site id from '%s'\n", printable_for_log(uri_).c_str()));
  return false;
}

// An empty URI lists the sites themselves. Otherwise the URI is a site and the view picks its
// children. Any unrecognised view, including an empty one, gives clusters, then VM folders, then
// hosts outside any cluster. The && chain stops at the first failing scan, but items appended by
// earlier scans stay in items.
bool Lister::list_sites(Items& items)
{
  if (uri_.empty()) {
    FusionCompute_Sites sites;
    if (!vcenter_.query_sites(sites))
      return false;
    for (const FusionCompute_Site& site : sites)
      items.push_back(container_item_i(site.uri(), site.name(), TYPE_SITE));
    return true;
  }

  // An empty scope also serves as the location key, so every non-template VM of the site is taken.
  if (view_ == "vm")
    return scan_vms(uri_ + "/vms", "", "", -1, items);
  if (view_ == "datastore")
    return scan_datastores(uri_ + "/datastores", "", "", -1, items);
  if (view_ == "portgroup")
    return scan_portgroups(uri_ + "/portgroups", "", items);
  if (view_ == "host")
    return scan_clusters(uri_ + "/clusters", items) &&
           scan_hosts(uri_ + "/hosts", SCOPE_DEFAULT, "", -1, items);
  if (view_ == "folder")
    return scan_folders(uri_ + "/folder", "", FusionCompute_Folder::TYPE_VM, items);
  return scan_clusters(uri_ + "/clusters", items) &&
         scan_folders(uri_ + "/folder", "", FusionCompute_Folder::TYPE_VM, items) &&
         scan_hosts(uri_ + "/hosts", SCOPE_DEFAULT, "", -1, items);
}

// Both the site id and the cluster's URN are required; an empty URN fails through
// QORV_CHECK_EMPTY. The cluster URN is sent to VRM as the scope, and the VM scan then keeps only
// VMs with an empty host URN.
bool Lister::list_clusters(Items& items)
{
  std::string site_id;
  if (!site_id_i(site_id))
    return false;
  std::string cluster_urn;
  uri_to_urn(uri_, cluster_urn);
  QORV_CHECK_EMPTY(cluster_urn, false);
  // A cluster's children: its hosts, then its VMs that run on no host.
  return scan_hosts(site_path_i("/service/sites/%s/hosts", site_id), cluster_urn, "", -1, items) &&
         scan_cluster_vms(site_path_i("/service/sites/%s/vms", site_id), cluster_urn, "", -1,
                          items);
}

// No scope is sent to VRM here; scan_host_vms picks the host's VMs on this side, by host URN or
// location URN.
bool Lister::list_hosts(Items& items)
{
  std::string site_id;
  if (!site_id_i(site_id))
    return false;
  std::string host_urn;
  uri_to_urn(uri_, host_urn);
  QORV_CHECK_EMPTY(host_urn, false);
  return scan_host_vms(site_path_i("/service/sites/%s/vms", site_id), host_urn, "", -1, items);
}

// Through scan_vms, SCOPE_DEFAULT is both the scope sent to VRM and the LOCATION key, so a VM is
// taken only when its location URN equals that scope.
bool Lister::list_vms(Items& items)
{
  return scan_vms(uri_, SCOPE_DEFAULT, "", -1, items);
}

// Without a URI, each site's datastores are listed in turn. A failing site stops the loop, while
// the items of earlier sites stay appended.
bool Lister::list_datastores(Items& items)
{
  if (!uri_.empty())
    return scan_datastores(uri_, "", "", -1, items);
  FusionCompute_Sites sites;
  if (!vcenter_.query_sites(sites))
    return false;
  for (const FusionCompute_Site& site : sites)
    if (!scan_datastores(site.uri() + "/datastores", "", "", -1, items))
      return false;
  return true;
}

// For a container the datastore list is not limited to the container: the site is taken from its
// URI and all of that site's datastores are listed.
bool Lister::list_restore_datastores(Items& items)
{
  if (uri_.empty())
    return list_datastores(items);
  // Every datastore of the site that holds the container.
  std::string site_id;
  if (!site_id_i(site_id))
    return false;
  return scan_datastores(site_path_i("/service/sites/%s/datastores", site_id), "", "", -1, items);
}

// The folder's URN goes to VRM both as the parent of the sub-folders and as the VM scope.
// Sub-folders come before VMs in the items.
bool Lister::list_folders(Items& items)
{
  std::string site_id;
  if (!site_id_i(site_id))
    return false;
  std::string folder_urn;
  uri_to_urn(uri_, folder_urn);
  // A folder's children: its VM sub-folders, then its own VMs.
  return scan_folders(site_path_i("/service/sites/%s/folder", site_id), folder_urn,
                      FusionCompute_Folder::TYPE_VM, items) &&
         scan_folder_vms(site_path_i("/service/sites/%s/vms", site_id), folder_urn, "", -1,
                         items);
}

// The same site-by-site fallback as list_datastores. Given a URI, only the site id taken from it
// matters.
bool Lister::list_portgroups(Items& items)
{
  if (uri_.empty()) {
    FusionCompute_Sites sites;
    if (!vcenter_.query_sites(sites))
      return false;
    for (const FusionCompute_Site& site : sites)
      if (!scan_portgroups(site.uri() + "/portgroups", "", items))
        return false;
    return true;
  }
  std::string site_id;
  if (!site_id_i(site_id))
    return false;
  return scan_portgroups(site_path_i("/service/sites/%s/portgroups", site_id), "", items);
}

// --- scans --------------------------------------------------------------------------------------

On_Change Lister::on_change() const
{
  // Every paged scan passes this to page_through, so the same scans either refuse or merge a
  // changing list depending on take_changing_.
  return take_changing_ ? On_Change::TAKE_EVERY_READ : On_Change::REFUSE;
}

// Turns a paging result into this scan's success. KEPT_CHANGING counts as success only while
// take_changing_ is set, and then it records kept_changing_, which nothing here clears. Otherwise
// it is logged with the number of reads made and fails.
bool Lister::read_done(const std::string& uri, List_Read read)
{
  switch (read) {
  case List_Read::COMPLETE:
    return true;
  case List_Read::FAILED:
    return false;
  case List_Read::KEPT_CHANGING:
    break;
  }
  if (take_changing_) {
    kept_changing_ = true;
    return true;
  }
  ACE_ERROR((LM_ERROR,
             "The list '%s' kept changing while it was read, %d times; it cannot be answered "
             "as a whole.\n",
             uri.c_str(), static_cast<int>(LIST_READS)));
  return false;
}

// Clusters come in one query without paging, so no change check is made on them.
bool Lister::scan_clusters(const std::string& uri, Items& items)
{
  FusionCompute_Clusters clusters;
  if (!vcenter_.query_clusters(uri, clusters))
    return false;
  for (const FusionCompute_Cluster& c : clusters)
    items.push_back(container_item_i(c.uri(), c.name(), TYPE_CLUSTER));
  return true;
}

bool Lister::scan_folders(const std::string& uri, const std::string& parent_obj_urn,
                          FusionCompute_Folder::Type type, Items& items)
{
  FusionCompute_Folders folders;
  if (!vcenter_.query_folders(uri, parent_obj_urn, type, folders))
    return false;
  for (const FusionCompute_Folder_var& f : folders)
    items.push_back(container_item_i(f->uri, f->name, TYPE_FOLDER));
  return true;
}

// The host's URI is the record key used for spotting a repeated page and for merging reads. The
// item name combines the name and the address, as "h1(ip)". Status is "connected" whatever state
// VRM reports for the host.
bool Lister::scan_hosts(const std::string& uri, const std::string& scope, const std::string& name,
                        int limit, Items& items)
{
  FusionCompute_Hosts hosts;
  return read_done(uri, page_through(
      uri, limit, hosts,
      [&](int offset, int page_size, List_Page& held) {
        // query_hosts fills the same hosts vector that page_through clears before each page, and
        // reports the page's element count and total through held.
        return vcenter_.query_hosts(uri, scope, name, offset, page_size, hosts, &held);
      },
      [&](const FusionCompute_Host& h) { return h.uri(); },
      [&](const FusionCompute_Host& h) {
        Item item = container_item_i(h.uri(), string_sprintf("%s(%s)", h.name().c_str(),
                                                             h.ip().c_str()),
                                     TYPE_HOST);
        item.status = STATUS_CONNECTED;
        items.push_back(std::move(item));
      },
      on_change()));
}

// All four VM scans share this paged query. The scope narrows what VRM returns, and filter with
// key decides on this side which records become items.
bool Lister::scan_vms_i(const std::string& uri, const std::string& scope, const std::string& name,
                        int limit, VM_Filter filter, const std::string& key, Items& items)
{
  FusionCompute_VMs vms;
  return read_done(uri, page_through(
      uri, limit, vms,
      [&](int offset, int page_size, List_Page& held) {
        return vcenter_.query_vms(uri, scope, name, offset, page_size, vms, &held);
      },
      [&](const FusionCompute_VM& vm) { return vm.uri(); },
      [&](const FusionCompute_VM& vm) {
        // Templates are dropped before any filter, so no scan ever lists one.
        if (vm.is_template())
          return;
        bool take = true;
        switch (filter) {
        case VM_Filter::LOCATION:
          // An empty key takes every VM; otherwise the VM's location URN must equal the key
          // exactly.
          take = key.empty() || vm.location_urn() == key;
          break;
        case VM_Filter::CLUSTER_FREE:
          take = vm.host_urn().empty();
          break;
        case VM_Filter::HOST:
          // A VM belongs to the host when it runs there or is located there, since the key is
          // compared against both URNs.
          take = vm.host_urn() == key || vm.location_urn() == key;
          break;
        case VM_Filter::ANY:
          break;
        }
        if (!take)
          return;
        Item item;
        dump_vm_to_item(vm, item);
        items.push_back(std::move(item));
      },
      on_change()));
}

// The scope doubles as the LOCATION key: an empty scope takes every non-template VM, and any other
// scope takes only VMs located at that URN.
bool Lister::scan_vms(const std::string& uri, const std::string& scope, const std::string& name,
                      int limit, Items& items)
{
  return scan_vms_i(uri, scope, name, limit, VM_Filter::LOCATION, scope, items);
}

bool Lister::scan_cluster_vms(const std::string& uri, const std::string& cluster_urn,
                              const std::string& name, int limit, Items& items)
{
  // The cluster URN scopes the query on VRM; among its VMs, only those with no host become items.
  return scan_vms_i(uri, cluster_urn, name, limit, VM_Filter::CLUSTER_FREE, cluster_urn, items);
}

bool Lister::scan_host_vms(const std::string& uri, const std::string& host_urn,
                           const std::string& name, int limit, Items& items)
{
  // VRM is asked for every VM of the site; the host's are picked here.
  return scan_vms_i(uri, "", name, limit, VM_Filter::HOST, host_urn, items);
}

bool Lister::scan_folder_vms(const std::string& uri, const std::string& folder_urn,
                             const std::string& name, int limit, Items& items)
{
  // VRM's folder scope alone picks the VMs, so no filter is applied here.
  return scan_vms_i(uri, folder_urn, name, limit, VM_Filter::ANY, folder_urn, items);
}

// A datastore record is keyed by its URI. Its item has no children, uuid or status beyond the
// defaults.
bool Lister::scan_datastores(const std::string& uri, const std::string& scope,
                             const std::string& name, int limit, Items& items)
{
  Datastores datastores;
  return read_done(uri, page_through(
      uri, limit, datastores,
      [&](int offset, int page_size, List_Page& held) {
        return vcenter_.query_datastores(uri, scope, name, offset, page_size, datastores, &held);
      },
      [&](const Datastore_var& ds) { return ds->uri; },
      [&](const Datastore_var& ds) {
        Item item;
        item.uri = ds->uri;
        item.name = ds->name;
        item.type = TYPE_DATASTORE;
        items.push_back(std::move(item));
      },
      on_change()));
}

// The limit is always -1, so the whole list is read; no scope is sent, only an optional name.
bool Lister::scan_portgroups(const std::string& uri, const std::string& name, Items& items)
{
  Portgroups portgroups;
  return read_done(uri, page_through(
      uri, -1, portgroups,
      [&](int offset, int page_size, List_Page& held) {
        return vcenter_.query_portgroups(uri, name, offset, page_size, portgroups, &held);
      },
      [&](const Portgroup& pg) { return pg.uri; },
      [&](const Portgroup& pg) {
        Item item;
        item.uri = pg.uri;
        item.name = pg.name;
        item.type = TYPE_PORTGROUP;
        items.push_back(std::move(item));
      },
      on_change()));
}

} // namespace fusioncompute
