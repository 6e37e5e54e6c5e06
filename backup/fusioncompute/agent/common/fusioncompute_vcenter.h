#pragma once
// The one object through which the plug-in talks to a VRM. It logs in with a stored account
// (trying VRM's API versions from the highest down), owns the resulting session and lends it
// weakly (vrm()) to the snapshot manager and the backup resources, turns VRM's asynchronous VM,
// volume and NIC operations into calls that wait for their tasks, and reads the inventory page
// by page. Used by one thread at a time.
#include "backup/fusioncompute/agent/common/datastore.h"
#include "backup/fusioncompute/agent/common/fusioncompute_base.h"
#include "backup/fusioncompute/agent/common/fusioncompute_cluster.h"
#include "backup/fusioncompute/agent/common/fusioncompute_folder.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"
#include "backup/fusioncompute/agent/common/list_page.h"
#include "backup/fusioncompute/agent/common/portgroup.h"
#include "backup/fusioncompute/agent/common/volume.h"
#include "backup/fusioncompute/agent/common/vrm.h"
#include "backup/fusioncompute/agent/common/vrm_info.h"
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace fusioncompute {

class FusionCompute_VCenter {
public:
  // The key that decrypts stored VRM passwords unless the setting FC_VRM_PASSWORD_KEY names
  // another one.
  static const char* const BUILTIN_PASSWORD_KEY;

  FusionCompute_VCenter() = default;
  // One owner of the session: moved, never copied.
  FusionCompute_VCenter(const FusionCompute_VCenter&) = delete;
  FusionCompute_VCenter& operator=(const FusionCompute_VCenter&) = delete;
  FusionCompute_VCenter(FusionCompute_VCenter&&) = default;
  FusionCompute_VCenter& operator=(FusionCompute_VCenter&&) = default;

  // --- login -----------------------------------------------------------------------------------

  // A session exists and is logged in (may renew its token).
  bool logged_in();
  // Logs in with the account's host, port, TLS flag, user and stored (encrypted) password.
  int login(const Vrm_Info& info, std::string* err);
  // 0 when logged in; -1 when an argument is null or empty, memory runs out, or VRM's version
  // list cannot be had or is empty; otherwise VRM's code of the last attempt, with *err (when
  // given) set to its text. Every login past the argument checks installs a fresh session.
  int login(const char* host, uint16_t port, bool ssl, const char* user, const char* password,
            std::string* err);
  // The API version the session logged in with; empty until a login succeeds.
  const std::string& version() const { return version_; }
  // The session, expired when there is none.
  std::weak_ptr<Vrm> vrm() const { return vrm_; }

  // --- VMs, volumes, NICs (each waits for its VRM task) ----------------------------------------

  bool get_vm(const std::string& vm_uri, FusionCompute_VM& vm);
  bool start_vm(const FusionCompute_VM& vm, Vrm::Cancel_Callback cb, time_t timeout);
  bool stop_vm(const FusionCompute_VM& vm, Vrm::Cancel_Callback cb, time_t timeout, bool force);
  bool create_volume(const std::string& site, const std::string& name,
                     const std::string& datastore_urn, const std::string& uuid,
                     const std::string& type, int quantity_gb, bool thin, std::string& vol_uri,
                     Vrm::Cancel_Callback cb, time_t timeout);
  bool attach_volume(const std::string& vm_uri, const std::string& vol_urn,
                     const std::string& pci_type, uint32_t sequence_num, Vrm::Cancel_Callback cb,
                     time_t timeout);
  bool create_virtual_nics(const std::string& vm_uri, const std::string& name,
                           const std::string& port_group_urn, const std::string& mac,
                           int sequence_num, Vrm::Cancel_Callback cb, time_t timeout);

  // --- storage lookups -------------------------------------------------------------------------

  // Appends the "suName" of every storage unit of the datastore to luns.
  bool query_lun_wwns(const std::string& data_store_uri, Volume::LUN_WWNs& luns);
  // -1 when a check fails, else what the session's change-block query returns.
  int query_bitmap(const std::string& vol_uri, const std::string& snap_uuid,
                   const std::string& cbt_create_time, const std::string& chg_id,
                   uint64_t blk_offset, uint64_t blk_num, std::string* bitmap);
  // The management IP of the DSWare storage behind the datastore: the first storage unit and
  // host (in VRM's order) that resolve.
  bool get_dsware_manage_ip(const std::string& datastore_urn, std::string& ip);

  // --- inventory (one request per call) --------------------------------------------------------
  // The paged queries report through `page`, when given, what VRM's reply held: the paging loop
  // moves its offset on by that, not by what it asked for or what the list kept.

  bool query_sites(FusionCompute_Sites& sites);
  bool query_clusters(const std::string& cluster_uri, FusionCompute_Clusters& clusters);
  // One page; the list is cleared first.
  bool query_hosts(const std::string& host_uri, const std::string& scope, const std::string& name,
                   int offset, int limit, FusionCompute_Hosts& hosts, List_Page* page = nullptr);
  // One page without VRM's own management VMs; the list is cleared first.
  bool query_vms(const std::string& vm_uri, const std::string& scope, const std::string& name,
                 int offset, int limit, FusionCompute_VMs& vms, List_Page* page = nullptr);
  bool query_datastore(const std::string& datastore_uri, Datastore& datastore);
  // One page, appended to the list.
  bool query_datastores(const std::string& datastore_uri, const std::string& scope,
                        const std::string& name, int offset, int limit, Datastores& datastores,
                        List_Page* page = nullptr);
  // Appended to the list; an empty parent or a negative type leaves that filter out.
  bool query_folders(const std::string& folder_uri, const std::string& parent_obj_urn, int type,
                     FusionCompute_Folders& folders);
  // One page, appended to the list.
  bool query_portgroups(const std::string& portgroup_uri, const std::string& name, int offset,
                        int limit, Portgroups& portgroups, List_Page* page = nullptr);

private:
  bool query_list(const std::string& uri, const std::string& scope, const std::string& name,
                  int offset, int limit, json_spirit::Value& val);

  std::shared_ptr<Vrm> vrm_;
  Vrm_Info vrm_info_;     // left at its defaults: the account comes in as login's argument
  std::string version_;   // the version that logged in
};

} // namespace fusioncompute
