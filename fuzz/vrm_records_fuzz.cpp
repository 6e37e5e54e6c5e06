// The loaders of the records VRM sends (inventory objects, VMs with their disks and NICs,
// snapshots, datastores, tasks, errors) and of the stored account and storage rows, over any
// JSON text. A load may refuse; what loads must hold together: names derived from URIs
// convert back, a snapshot binds only to the disks it names, and the records with a dumper
// dump, reload and dump again to the same value.
#include "fuzz/fuzz_support.h"

#include "backup/fusioncompute/agent/common/datastore.h"
#include "backup/fusioncompute/agent/common/fusioncompute_base.h"
#include "backup/fusioncompute/agent/common/fusioncompute_cluster.h"
#include "backup/fusioncompute/agent/common/fusioncompute_folder.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"
#include "backup/fusioncompute/agent/common/network_adapter.h"
#include "backup/fusioncompute/agent/common/portgroup.h"
#include "backup/fusioncompute/agent/common/restful_error.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/common/vm_snapshot.h"
#include "backup/fusioncompute/agent/common/volume.h"
#include "backup/fusioncompute/agent/common/vrm_info.h"
#include "backup/fusioncompute/agent/common/vrm_task.h"
#include "backup/fusioncompute/fusioncompute_storage_base.h"

#include <memory>

FUZZ_INIT()

namespace {

using namespace fusioncompute;

void check_names(const FusionCompute_Base& b)
{
  std::string urn, uri;
  FUZZ_CHECK(uri_to_urn(b.uri(), urn) && urn == b.urn(), b.uri() + " -> " + b.urn());
  FUZZ_CHECK(urn_to_uri(b.urn(), uri) && uri == b.uri(), b.urn() + " -> " + uri);
}

void vm_and_snapshot(const json_spirit::Object& obj)
{
  FusionCompute_VM vm;
  if (!(vm << obj))
    return;
  check_names(vm);
  for (const Volume_var& v : vm.volumes()) {
    FUZZ_CHECK(v != nullptr, "a null volume in a loaded VM");
    std::string uri;
    FUZZ_CHECK(urn_to_uri(v->urn, uri) && uri == v->uri, v->urn + " -> " + v->uri);
    const auto by_uuid = vm.get_volume(v->uuid);
    FUZZ_CHECK(by_uuid != nullptr && by_uuid->uuid == v->uuid, v->uuid);
    const auto by_seq = vm.get_volume(v->sequence_num);
    FUZZ_CHECK(by_seq != nullptr && by_seq->sequence_num == v->sequence_num, v->uuid);
  }
  vm.need_vm_tools();
  // The same text as the VM's snapshot: every disk it names is linked to its own entry.
  auto snap = std::make_shared<VM_Snapshot>();
  if (!snap->load(json_spirit::Value(obj)))
    return;
  vm.snapshot(snap);
  for (const Volume_var& v : vm.volumes()) {
    const std::shared_ptr<Vol_Snapshot> s = v->curr_snapshot.lock();
    if (s)
      FUZZ_CHECK(s->vol_uri == v->uri, s->vol_uri + " bound to " + v->uri);
    else
      FUZZ_CHECK(snap->find(v->uri) == nullptr, "a snapshot entry left unbound: " + v->uri);
  }
}

void vrm_info(const json_spirit::Object& obj)
{
  Vrm_Info a;
  if (!a.load(obj))
    return;
  json_spirit::Object dumped;
  a.dump(dumped);
  Vrm_Info b;
  FUZZ_CHECK(b.load(dumped), json_spirit::write(dumped));
  FUZZ_CHECK(a == b, json_spirit::write(dumped));
}

void storage_row(const json_spirit::Object& obj)
{
  FusionCompute_Storage_Base a;
  if (!a.load(json_spirit::Value(obj)))
    return;
  const json_spirit::Object first = a.dump();
  FusionCompute_Storage_Base b;
  FUZZ_CHECK(b.load(json_spirit::Value(first)), json_spirit::write(first));
  FUZZ_CHECK(b.dump() == first, json_spirit::write(first));
}

void every_loader(const json_spirit::Object& obj)
{
  const json_spirit::Value as_value(obj);
  FusionCompute_Site site;
  if (site << obj)
    check_names(site);
  FusionCompute_Host host;
  if (host << obj)
    check_names(host);
  vm_and_snapshot(obj);
  Volume vol;
  vol.load(as_value);
  Vol_Snapshot vs;
  vs.load(as_value);
  FusionCompute_Cluster cluster;
  cluster << obj;
  FusionCompute_Folder folder;
  folder << obj;
  Portgroup pg;
  pg << obj;
  Network_Adapter nic;
  nic << obj;
  Datastore ds;
  ds.load(obj);
  Datastore::Storage_Unit su;
  su.load(obj);
  Vrm_Task task;
  task << obj;
  Create_VM_Task create;
  create << obj;
  RESTful_Error err;
  if (err << as_value) {
    const int code = err.parse_code();
    FUZZ_CHECK(code == -1 || (code >= RESTful_Error::MIN_ERROR_CODE &&
                              code <= RESTful_Error::MAX_ERROR_CODE),
               err.code);
  }
  vrm_info(obj);
  storage_row(obj);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  json_spirit::Value v;
  if (!fuzz::parse_json(fuzz::text(data, size), v))
    return 0;
  // VRM answers with an object, a list inside an object, or a bare list.
  const json_spirit::Array* list = nullptr;
  if (v.type() == json_spirit::obj_type) {
    every_loader(v.get_obj());
    for (const auto& member : v.get_obj())
      if (member.second.type() == json_spirit::array_type) {
        list = &member.second.get_array();
        break;
      }
  } else if (v.type() == json_spirit::array_type) {
    list = &v.get_array();
  }
  if (list != nullptr)
    for (const json_spirit::Value& e : *list)
      if (e.type() == json_spirit::obj_type)
        every_loader(e.get_obj());
  return 0;
}
