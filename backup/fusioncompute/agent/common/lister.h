#pragma once
// The VRM inventory as a tree the backup server can browse, read through a logged-in VCenter
// facade. Given a container's type, a view and its REST URI, list() gives the container's
// children as uniform items; search() finds hosts and VMs by name across all sites;
// scan_vm_uri() resolves a cluster, host, site or folder (with all its sub-folders) to the URIs
// of its VMs. VM templates and VRM's own management VMs never appear.
//
// Long collections are read in pages of at most 50 records through page_through
// (lister_paging.h), which reads a list again when it changed meanwhile. A list that keeps
// changing fails list() and search(); scan_vm_uri() takes the VMs of every read instead and
// says so through kept_changing(). A page that repeats the previous one (a VRM that ignores the
// offset) or reading more than MAX_PAGES pages fails a scan, so that no answer can keep a scan
// going forever.
//
// The lister keeps copies of its strings and a reference to the facade, which must outlive it.
// It is made for one request or one job source entry and used by one thread.
#include "backup/fusioncompute/agent/common/fusioncompute_folder.h"
#include "backup/fusioncompute/agent/common/list_page.h"
#include "platform/json/json_spirit_value.h"

#include <set>
#include <string>
#include <vector>

namespace fusioncompute {

class FusionCompute_VCenter;
class FusionCompute_VM;

class Lister {
public:
  enum {
    PAGE_SIZE = 50,
    // 20000 pages of 50: a million records, far beyond any VRM's inventory.
    MAX_PAGES = 20000,
  };

  struct Item {
    bool has_children = false;
    std::string uri;
    std::string name;
    std::string uuid;  // VMs only
    const char* type = "unknown";
    const char* status = "unknown";
  };
  using Items = std::vector<Item>;

  Lister(std::string type, std::string view, std::string uri, FusionCompute_VCenter& vcenter);

  // The children as JSON items ("has_children", "url", "urn", "name", "uuid", "type", "status").
  // On failure arr is left as it was.
  bool list(json_spirit::Array& arr);
  // The children, appended to items, by the container type.
  bool list(Items& items);

  bool list_sites(Items& items);
  bool list_clusters(Items& items);
  bool list_hosts(Items& items);
  bool list_vms(Items& items);
  bool list_datastores(Items& items);
  bool list_restore_datastores(Items& items);
  bool list_folders(Items& items);
  bool list_portgroups(Items& items);

  // Hosts ("HostSystem") and VMs ("VirtualMachine"; empty: both) whose names match, site by site
  // until more than `limit` items are found (a negative limit reads everything).
  bool search(const std::string& search_type, const std::string& name, int limit, Items& items);
  // As JSON ("has_children" always false, "url", "name", "type", "status"); arr untouched on
  // failure.
  bool search(const std::string& search_type, const std::string& name, int limit,
              json_spirit::Array& arr);
  // Adds the URIs of every VM under the container to uri_set; on failure the set is unchanged.
  // A VM list that kept changing while it was read adds the VMs of every read, so that none is
  // left out, and sets kept_changing().
  bool scan_vm_uri(std::set<std::string>& uri_set);
  // Whether a list that the last scan_vm_uri() read kept changing.
  bool kept_changing() const { return kept_changing_; }

private:
  // Whether a VM record becomes an item of a scan.
  enum class VM_Filter { LOCATION, CLUSTER_FREE, HOST, ANY };

  bool site_id_i(std::string& site_id) const;
  bool scan_clusters(const std::string& uri, Items& items);
  bool scan_hosts(const std::string& uri, const std::string& scope, const std::string& name,
                  int limit, Items& items);
  bool scan_vms(const std::string& uri, const std::string& scope, const std::string& name,
                int limit, Items& items);
  bool scan_cluster_vms(const std::string& uri, const std::string& cluster_urn,
                        const std::string& name, int limit, Items& items);
  bool scan_host_vms(const std::string& uri, const std::string& host_urn,
                     const std::string& name, int limit, Items& items);
  bool scan_folder_vms(const std::string& uri, const std::string& folder_urn,
                       const std::string& name, int limit, Items& items);
  bool scan_folder_vms_recursive(const std::string& uri, const std::string& folder_urn,
                                 const std::string& name, int limit, Items& items);
  bool scan_folders(const std::string& uri, const std::string& parent_obj_urn,
                    FusionCompute_Folder::Type type, Items& items);
  bool scan_datastores(const std::string& uri, const std::string& scope,
                       const std::string& name, int limit, Items& items);
  bool scan_portgroups(const std::string& uri, const std::string& name, Items& items);
  // The paged VM query shared by the VM scans: scope goes to VRM, filter/key pick the items.
  bool scan_vms_i(const std::string& uri, const std::string& scope, const std::string& name,
                  int limit, VM_Filter filter, const std::string& key, Items& items);
  bool scan_vm_uri_i(std::set<std::string>& uri_set);
  // What a scan takes of a list that keeps changing, and whether its read counts as done.
  On_Change on_change() const;
  bool read_done(const std::string& uri, List_Read read);

  std::string const type_;
  std::string const view_;
  std::string const uri_;
  FusionCompute_VCenter& vcenter_;
  bool take_changing_ = false;  // only while scan_vm_uri() runs
  bool kept_changing_ = false;
};

// Fills a VM item: no children, the VM's URI, name and uuid, "VirtualMachine", and "poweron",
// "poweroff" or "unknown".
void dump_vm_to_item(const FusionCompute_VM& vm, Lister::Item& item);

} // namespace fusioncompute
