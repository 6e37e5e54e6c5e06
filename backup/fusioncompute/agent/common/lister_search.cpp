// Search by name across sites, and resolving a container to the URIs of its VMs.
#include "backup/fusioncompute/agent/common/lister.h"

#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/qorv/string_format.h"

#include <ace/Log_Msg.h>

#include <deque>
#include <utility>

namespace fusioncompute {

bool Lister::search(const std::string& search_type, const std::string& name, int limit,
                    Items& items)
{
  FusionCompute_Sites sites;
  if (!vcenter_.query_sites(sites))
    return false;
  const bool hosts = search_type.empty() || search_type == "HostSystem";
  const bool vms = search_type.empty() || search_type == "VirtualMachine";
  for (const FusionCompute_Site& site : sites) {
    if (hosts && !scan_hosts(site.uri() + "/hosts", "", name, limit, items))
      return false;
    if (vms && !scan_vms(site.uri() + "/vms", "", name, limit, items))
      return false;
    // A negative limit, read as unsigned, never stops the search.
    if (static_cast<unsigned int>(limit) < items.size())
      break;
  }
  for (Item& item : items)
    item.has_children = false;
  return true;
}

bool Lister::search(const std::string& search_type, const std::string& name, int limit,
                    json_spirit::Array& arr)
{
  Items items;
  if (!search(search_type, name, limit, items))
    return false;
  arr.clear();
  arr.reserve(items.size());
  for (Item& item : items) {
    json_spirit::Object obj;
    obj["has_children"] = false;
    obj["url"] = std::move(item.uri);
    obj["name"] = std::move(item.name);
    obj["type"] = item.type;
    obj["status"] = item.status;
    arr.push_back(std::move(obj));
  }
  return true;
}

bool Lister::scan_vm_uri(std::set<std::string>& uri_set)
{
  // A job's source must not lose a VM to a list that changes under it: it takes what every read
  // saw (a VM deleted since then fails to load later and is counted there).
  take_changing_ = true;
  kept_changing_ = false;
  const bool ok = scan_vm_uri_i(uri_set);
  take_changing_ = false;
  return ok;
}

bool Lister::scan_vm_uri_i(std::set<std::string>& uri_set)
{
  ACE_DEBUG((LM_DEBUG, "Scanning vm in '%s' which type is '%s'.\n",
             printable_for_log(uri_).c_str(), printable_for_log(type_).c_str()));
  // The URI comes from a job source: it must be a VRM path before any use.
  if (!check_vrm_uri(uri_))
    return false;
  std::string site_id;
  if (!site_id_i(site_id))
    return false;
  const std::string vms_path = string_sprintf("/service/sites/%s/vms", site_id.c_str());
  std::string urn;
  uri_to_urn(uri_, urn);

  Items found;
  if (type_ == "Cluster") {
    if (!scan_vms(vms_path, urn, "", -1, found)) {
      ACE_ERROR((LM_ERROR, "Failed to scan vm uri from '%s', cluster_urn: %s.\n",
                 vms_path.c_str(), urn.c_str()));
      return false;
    }
    Items hosts;
    if (!scan_hosts(string_sprintf("/service/sites/%s/hosts", site_id.c_str()), urn, "", -1,
                    hosts)) {
      ACE_ERROR((LM_ERROR, "Failed to scan hosts in cluster '%s', cluster_urn: %s.\n",
                 vms_path.c_str(), urn.c_str()));
      return false;
    }
    for (const Item& host : hosts) {
      ACE_DEBUG((LM_DEBUG, "Scanning vm in '%s' which type is '%s'.\n", host.uri.c_str(),
                 host.type));
      std::string host_urn;
      uri_to_urn(host.uri, host_urn);
      if (!scan_host_vms(vms_path, host_urn, "", -1, found)) {
        ACE_ERROR((LM_ERROR, "Failed to scan vm in hosts '%s', host_urn: %s.\n", vms_path.c_str(),
                   host_urn.c_str()));
        return false;
      }
    }
  } else if (type_ == "HostSystem") {
    if (!scan_host_vms(vms_path, urn, "", -1, found)) {
      ACE_ERROR((LM_ERROR, "Failed to scan vm uri from '%s', host_urn: %s.\n", vms_path.c_str(),
                 urn.c_str()));
      return false;
    }
  } else if (type_ == "Site") {
    if (!scan_vms(vms_path, "", "", -1, found)) {
      ACE_ERROR((LM_ERROR, "Failed to scan vm uri from '%s'.\n", vms_path.c_str()));
      return false;
    }
  } else if (type_ == "Folder") {
    if (!scan_folder_vms_recursive(vms_path, urn, "", -1, found)) {
      ACE_ERROR((LM_ERROR, "Failed to scan vm uri from '%s', folder_urn: %s.\n", vms_path.c_str(),
                 urn.c_str()));
      return false;
    }
  } else {
    ACE_ERROR((LM_ERROR, "Unexpected type '%s' to scan vm.\n", printable_for_log(type_).c_str()));
    return false;
  }

  for (Item& item : found)
    uri_set.insert(std::move(item.uri));
  return true;
}

bool Lister::scan_folder_vms_recursive(const std::string& uri, const std::string& folder_urn,
                                       const std::string& /*name*/, int limit, Items& items)
{
  std::string site_id;
  if (!site_id_i(site_id))
    return false;
  const std::string folder_path = string_sprintf("/service/sites/%s/folder", site_id.c_str());

  // Breadth first: every folder of one depth before any of the next.
  std::deque<Item> queue;
  Item start;
  urn_to_uri(folder_urn, start.uri);
  queue.push_back(std::move(start));
  // Each visited folder costs requests; a folder graph with a cycle must not loop forever.
  std::set<std::string> visited;
  while (!queue.empty()) {
    const Item folder = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(folder.uri).second)
      continue;
    std::string urn;
    // An empty URN would ask VRM for every VM of the site.
    if (!uri_to_urn(folder.uri, urn)) {
      ACE_ERROR((LM_ERROR, "Refusing '%s' as a VRM folder.\n",
                 printable_for_log(folder.uri).c_str()));
      return false;
    }
    if (!scan_folder_vms(uri, urn, "", limit, items)) {
      ACE_ERROR((LM_ERROR, "Failed to scan vm uri from '%s', folder_urn: %s.\n", uri.c_str(),
                 urn.c_str()));
      return false;
    }
    Items subfolders;
    if (!scan_folders(folder_path, urn, FusionCompute_Folder::TYPE_VM, subfolders)) {
      ACE_ERROR((LM_ERROR, "Failed to scan folder uri from '%s', folder_urn: %s.\n",
                 folder_path.c_str(), urn.c_str()));
      return false;
    }
    for (Item& sub : subfolders)
      queue.push_back(std::move(sub));
  }
  return true;
}

} // namespace fusioncompute
