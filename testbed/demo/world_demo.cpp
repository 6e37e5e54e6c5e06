/*
 * Walks the test world through three checks in order, each one ending the chain on failure with
 * its reason in error_: start the world, fetch this host's storage rows from the backup-server
 * fake with the host settings' address and access key and see a wrong key refused, then write 1
 * MiB into the DSWare disk between two VM snapshots and check that the VBS change query reports
 * exactly that block. Every snapshot taken is recorded in snapshots_ so the destructor deletes any
 * a failed step left; the successful path deletes them itself and clears the list.
 */
#include "testbed/demo/world_demo.h"

#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "platform/fusionstorage/change_blocks.h"
#include "platform/host/host_settings.h"
#include "platform/http/json_restful_client.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <cstdio>

namespace demo {
namespace {

void step(const std::string& text)
{
  std::printf("demo: %s\n", text.c_str());
  std::fflush(stdout);
}

// 1048576 bytes; the write offset and length below are whole multiples of it.
constexpr unsigned long long MiB = 1ull << 20;

// GET the storage rows of the host from the backup server the settings name; the HTTP status.
int get_rows(const Host_Settings_Data& hs, const std::string& key, json_spirit::Value& reply)
{
  // A fresh client per call keeps the key header of one call from reaching the other; error
  // logging is off because the wrong-key call is meant to be refused.
  JSON_RESTful_Client client(hs.backup_server_host.c_str(), hs.backup_server_port, hs.backup_server_ssl, false);
  client.logging_error(false);
  client.headers().put(HTTP_HEAD_X_ACCESS_KEY, key.c_str());
  HTTP_Request req(HTTP_METHOD_GET, "/k7/r/fusioncompute/storage");
  req.append_query("host_uuid", hs.host_id.c_str());
  CGI_Response rsp(1);
  client.get(req, rsp, &reply);
  // Only the status is returned; the caller checks that reply holds an object before reading it.
  return rsp.status();
}

} // namespace

World_Demo::~World_Demo()
{
  // Empty after a successful run, since dsware_changes clears the list; a failed deletion here is
  // not reported.
  fusioncompute::Snapshot_Manager snaps(vc_.vrm(), nullptr);
  for (const std::string& uri : snapshots_)
    snaps.del(uri, 60);
}

bool World_Demo::fail(const std::string& why)
{
  error_ = why;
  return false;
}

bool World_Demo::run()
{
  // Short-circuits: a later step runs only when every earlier one returned true.
  return start() && storage_rows() && dsware_changes();
}

bool World_Demo::start()
{
  if (!world_.start())
    return fail("the test world did not start: " + world_.error());
  step("test world up: VRM simulator on 127.0.0.1:" + std::to_string(world_.vrm().http_port()) +
       ", DSWare disks in the VBS fake at " + world_.vbs_root() + ", FusionOne disks " +
       (world_.has_ceph() ? "as RBD images in pool " + world_.ceph_pool()
                          : "as plain files (" + world_.no_ceph_reason() + ")") +
       ", backup-server fake on HTTPS 127.0.0.1:" + std::to_string(world_.backupd().https_port()));
  return true;
}

bool World_Demo::storage_rows()
{
  // The world's settings go into the process-wide singleton before being read back, so get_rows
  // uses the same address and key the singleton hands to any other reader.
  Host_Settings::instance().set(world_.host_settings(true));
  const Host_Settings_Data hs = Host_Settings::instance().get();
  json_spirit::Value reply;
  if (get_rows(hs, hs.access_key, reply) != 200 || reply.type() != json_spirit::obj_type)
    return fail("the backup server of the host settings did not answer the storage rows");
  const json_spirit::Array* rows = json_spirit::object_get_array(reply.get_obj(), "rows");
  // The count must match the rows the world registered; a missing "rows" array fails the same way.
  if (rows == nullptr || rows->size() != world_.storage_rows().size())
    return fail("the backup server answered other storage rows than the world registered");
  std::string urn;
  // The first row's urn is only shown in the step line; an empty answer or a non-object row leaves
  // it out.
  if (!rows->empty() && (*rows)[0].type() == json_spirit::obj_type)
    json_spirit::object_get((*rows)[0].get_obj(), "urn", urn);
  step("the backup server of the host settings (" + hs.backup_server_host + ":" +
       std::to_string(hs.backup_server_port) + ", HTTPS) answered " + std::to_string(rows->size()) +
       " storage row(s) for host " + hs.host_id + (urn.empty() ? "" : ": " + urn));
  json_spirit::Value refused;
  // Appending one character makes the key differ; anything other than exactly 401, including 200,
  // fails the step.
  const int status = get_rows(hs, hs.access_key + "x", refused);
  if (status != 401)
    return fail("a wrong access key got HTTP " + std::to_string(status) + ", not 401");
  step("a wrong access key is refused with HTTP 401");
  return true;
}

bool World_Demo::dsware_changes()
{
  const std::string stored = testbed::stored_vrm_password("Admin@123");
  if (vc_.login("127.0.0.1", world_.vrm().http_port(), false, "admin", stored.c_str(), nullptr) != 0)
    return fail("cannot log in to the world's VRM");
  const std::string vm_uri = std::string("/service/sites/") + testbed::World::SITE + "/vms/" + testbed::World::VM;
  fusioncompute::Snapshot_Manager snaps(vc_.vrm(), nullptr);
  fusioncompute::Vol_Snapshot_var taken[2];
  // Pass 0 snapshots the untouched disk into taken[0]; pass 1 first writes 1 MiB of 'Z' at 5 MiB,
  // then snapshots into taken[1].
  for (int i = 0; i < 2; ++i) {
    if (i == 1 && !world_.write_disk(testbed::World::DSWARE_VOLUME, 5 * MiB, std::string(MiB, 'Z')))
      return fail("cannot write into the DSWare disk");
    fusioncompute::FusionCompute_VM vm;
    if (!vc_.get_vm(vm_uri, vm) || !snaps.create(vm, 120, nullptr) || !vm.snapshot().lock())
      return fail("cannot snapshot the world's VM");
    // Recorded before the volume check so the destructor still deletes this snapshot if the check
    // fails.
    snapshots_.push_back(vm.snapshot().lock()->uri);
    auto vol = vm.get_volume_by_name("disk-dsware");
    if (!vol || !(taken[i] = vol->curr_snapshot.lock()))
      return fail("the VM snapshot holds no snapshot of the DSWare disk");
  }
  // The VM is read again to reach the DSWare disk's datastore, whose manage IP the change query
  // needs.
  fusioncompute::FusionCompute_VM vm;
  std::string ip;
  if (!vc_.get_vm(vm_uri, vm) || !vm.get_volume_by_name("disk-dsware") ||
      !vc_.get_dsware_manage_ip(vm.get_volume_by_name("disk-dsware")->datastore_urn, ip))
    return fail("cannot find the DSWare disk's storage");
  auto vol = vm.get_volume_by_name("disk-dsware");
  fusionstorage::Change_Block_Querier querier(60);
  Blocks blocks;
  std::size_t block_size = 0;
  // The newer snapshot goes before the older one, so the query lists what changed from taken[0] to
  // taken[1]; a block size of 0 counts as failure, since the checks below divide positions by it.
  if (querier.query_dsware(ip, "127.0.0.1", {vol->uuid, vol->size()}, taken[1]->uuid, taken[0]->uuid, blocks,
                           block_size, "auto", nullptr, false) < 0 ||
      block_size == 0)
    return fail("the VBS tool's change query failed");
  std::string listed;
  // Offsets and ends count blocks, so times block_size gives bytes: with a 1 MiB block size,
  // offset 5 and end 6 list as " [5 MiB, 6 MiB)".
  for (const Block& b : blocks)
    listed += " [" + std::to_string(b.offset * block_size / MiB) + " MiB, " +
              std::to_string(b.end() * block_size / MiB) + " MiB)";
  // Exactly one block must cover the write: with 64 KiB blocks that is offset 80 and length 16;
  // two adjacent blocks or any extra block fail.
  if (blocks.size() != 1 || blocks[0].offset * block_size != 5 * MiB || blocks[0].length * block_size != MiB)
    return fail("the VBS tool lists other blocks than the ones written:" + listed);
  step("wrote 1 MiB at 5 MiB into the DSWare disk between two VM snapshots; the VBS tool, asked " +
       std::string("with the snapshot names VRM reports, lists exactly") + listed);
  // On the first failed deletion the list is not cleared, so the destructor retries every snapshot
  // still listed.
  for (const std::string& uri : snapshots_)
    if (!snaps.del(uri, 60))
      return fail("cannot delete the snapshot " + uri);
  snapshots_.clear();
  step("deleted both VM snapshots, and with them the VBS snapshots; stopping the test world");
  return true;
}

} // namespace demo
