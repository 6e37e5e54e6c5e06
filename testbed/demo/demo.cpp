/*
 * Walks once through the whole path a backup read takes. It starts the VRM simulator and a CNA
 * disk server, then logs in over HTTPS and picks the first listed VM whose first disk is on NFS.
 * It writes a known pattern into that disk through the simulator, snapshots the VM, opens a backup
 * resource, and reads the whole disk through the CNA client to compare it with the simulator's
 * file. It then releases the resource, deletes the snapshot, logs out and stops the peers. run()
 * chains the steps with &&, so the first failure stops the walk with its reason in error_, and the
 * destructor gives back what is still held.
 */
#include "testbed/demo/demo.h"

#include "backup/fusioncompute/agent/common/lister.h"
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "backup/fusioncompute/agent/common/vm_param_records.h"
#include "backup/fusioncompute/agent/common/vrm_info.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace demo {

namespace {

using fusioncompute::Lister;

// The simulator's account; log_in sends the password in the agent's stored form, not as written
// here.
const char USER[] = "admin";
const char PASSWORD[] = "Admin@123";
// What a backup asks for: the lifetime of a resource and the snapshot's time-outs, seconds.
const int RESOURCE_LIFETIME = 600;
const time_t SNAPSHOT_TIMEOUT = 600;
const uint32_t SNAPSHOT_DELETE_TIMEOUT = 60;
// The plug-in's block size, which is also a backup's read unit.
const size_t READ_UNIT = 2u << 20;

void step(const std::string& text)
{
  // The flush keeps each step line in order even when stdout is a pipe.
  std::printf("demo: %s\n", text.c_str());
  std::fflush(stdout);
}

std::string gib(uint64_t bytes)
{
  char buf[32];
  // For example 3221225472 bytes / 2^30 gives "3.0 GiB".
  std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / (1u << 30));
  return buf;
}

} // namespace

Demo::Demo(std::string scenario) : scenario_(std::move(scenario)) {}

Demo::~Demo()
{
  // A failed run: give back what it made, resource before snapshot (VRM keeps a snapshot that
  // a live resource uses).
  resource_.reset();
  // snapshot_live_ is true only from a successful snapshot() until delete_snapshot()'s del
  // succeeds; the lock check avoids dereferencing an empty snapshot.
  if (snapshot_live_ && vm_.snapshot().lock()) {
    fusioncompute::Snapshot_Manager snaps(vc_.vrm(), nullptr);
    snaps.del(*vm_.snapshot().lock(), SNAPSHOT_DELETE_TIMEOUT);
  }
}

bool Demo::fail(const std::string& why)
{
  // Returns false so a step can end with `return fail(...)` and stop run()'s chain.
  error_ = why;
  return false;
}

bool Demo::run()
{
  // The order matters: the resource needs the snapshot's urn, and the snapshot must go after the
  // resource is released.
  return start_peers() && log_in() && pick_vm() && write_pattern() && snapshot() &&
         open_resource() && read_disk() && release_resource() && delete_snapshot() && log_out() &&
         stop_peers();
}

bool Demo::start_peers()
{
  sim_ = std::make_unique<testbed::Vrm_Sim_Process>(scenario_);
  if (!sim_->start())
    return fail("VRM simulator: " + sim_->error());
  step("VRM simulator up: http 127.0.0.1:" + std::to_string(sim_->http_port()) +
       ", https 127.0.0.1:" + std::to_string(sim_->https_port()) + ", data " + sim_->data_dir());

  std::string err;
  cna_ = testbed::start_cna_server(*sim_, true, err);
  if (!cna_)
    return fail("CNA disk server: " + err);
  const std::string ca = testbed::write_cna_ca(*sim_, *cna_);
  // An empty CA path means write_cna_ca failed.
  if (ca.empty() || !testbed::point_vrm_at_cna(*sim_, 0, cna_->port(), ca))
    return fail("cannot point the simulator's backup resources at the CNA disk server");
  step("CNA disk server up: TLS 127.0.0.1:" + std::to_string(cna_->port()) +
       ", serving the simulator's disks with its tokens");
  return true;
}

bool Demo::log_in()
{
  // VRM's certificate is the simulator's own: trust its CA for this process.
  if (::setenv("FC_TLS_CA_FILE", sim_->ca_file().c_str(), 1) != 0)
    return fail("cannot set FC_TLS_CA_FILE");
  // The account as the agent stores it, password encrypted.
  json_spirit::Object account;
  account["host"] = "127.0.0.1";
  // The HTTPS port, unlike chain_proof's plain HTTP.
  account["port"] = static_cast<int>(sim_->https_port());
  account["ssl"] = true;
  account["username"] = USER;
  account["password"] = testbed::stored_vrm_password(PASSWORD);
  fusioncompute::Vrm_Info info;
  if (!info.load(account))
    return fail("the stored VRM account does not load");
  std::string err;
  const int rc = vc_.login(info, &err);
  if (rc != 0)
    return fail("login refused (" + std::to_string(rc) + "): " + err);
  step("logged in to VRM as " + std::string(USER) + " over HTTPS with the stored account, API " +
       vc_.version());
  return true;
}

bool Demo::pick_vm()
{
  Lister::Items sites;
  // Only the first site is searched.
  if (!Lister("Site", "", "", vc_).list(sites) || sites.empty())
    return fail("no sites listed");
  Lister::Items vms;
  if (!Lister("Site", "vm", sites.front().uri, vc_).list(vms) || vms.empty())
    return fail("no VMs listed in site " + sites.front().name);
  std::string names;
  for (size_t i = 0; i < vms.size() && i < 5; ++i)
    names += (i == 0 ? "" : ", ") + vms[i].name + " (" + vms[i].status + ")";
  if (vms.size() > 5)
    names += ", ...";
  step("listed " + std::to_string(vms.size()) + " VM(s) in site " + sites.front().name + ": " +
       names);

  // The first VM with a disk on NFS: the kind the CNA hosts serve.
  for (const Lister::Item& i : vms) {
    fusioncompute::FusionCompute_VM vm;
    if (!vc_.get_vm(i.uri, vm))
      return fail("cannot load VM " + i.uri);
    // Only the front volume's storage is checked. If no VM matches, vm_ keeps no volumes and the
    // check below fails.
    if (!vm.volumes().empty() && vm.volumes().front()->is_nfs_storage()) {
      vm_ = std::move(vm);
      break;
    }
  }
  if (vm_.volumes().empty())
    return fail("no listed VM has a disk on NFS storage");
  std::string disks;
  for (const fusioncompute::Volume_var& v : vm_.volumes())
    disks += (disks.empty() ? "" : ", ") + v->name + " " + gib(v->size()) + " on " +
             v->datastore_name;
  step("loaded VM " + vm_.name() + " (" + vm_.uuid() + ") with " +
       std::to_string(vm_.volumes().size()) + " disk(s): " + disks);
  return true;
}

bool Demo::write_pattern()
{
  patches_ = disk_patches(disk().size());
  for (const Patch& p : patches_) {
    json_spirit::Object body;
    body["volume"] = disk().urn;
    body["offset"] = static_cast<unsigned long long>(p.offset);
    body["hex"] = to_hex(p.bytes);
    const json_spirit::Value v(body);
    // Each patch is a separate POST; the first refusal stops, leaving the earlier patches written.
    if (!sim_->control("POST", "disk", &v))
      return fail("the simulator refused to write into " + disk().urn);
  }
  size_t bytes = 0;
  for (const Patch& p : patches_)
    bytes += p.bytes.size();
  step("wrote a known pattern into " + disk().name + ": " + std::to_string(bytes) + " bytes in " +
       std::to_string(patches_.size()) + " places");
  return true;
}

bool Demo::snapshot()
{
  fusioncompute::Snapshot_Manager snaps(vc_.vrm(), nullptr);
  // A reported success still fails if vm_ holds no snapshot afterwards, since later steps
  // dereference it.
  if (!snaps.create(vm_, SNAPSHOT_TIMEOUT, nullptr) || !vm_.snapshot().lock())
    return fail("cannot snapshot VM " + vm_.name());
  snapshot_live_ = true;
  step("created snapshot " + vm_.snapshot().lock()->name);
  return true;
}

bool Demo::open_resource()
{
  resource_ = std::make_unique<fusioncompute::Normal_Resource>(true, vc_.vrm());
  // The backup resource is made from the snapshot, not the live disk, and lives RESOURCE_LIFETIME
  // (600) seconds.
  const int rc = resource_->create_resource(disk(), "127.0.0.1", vm_.snapshot().lock()->urn, "",
                                            true, RESOURCE_LIFETIME);
  if (rc != 0)
    return fail("backup resource for " + disk().name + " refused (" + std::to_string(rc) + ")");
  step("backup resource ready: " + resource_->host() + ":" + std::to_string(resource_->port()) +
       " serves " + resource_->disk_file() + " over TLS for " +
       std::to_string(resource_->valid_time()) + " s");
  return true;
}

bool Demo::read_disk()
{
  // A failure ends soon: one pause of 1 s between attempts, short socket time-outs.
  fusioncompute::Retry_Param retry;
  retry.slot_time = 1;
  retry.max_retries = 1;
  fusioncompute::SOCK_Timeout_Param timeouts;
  std::shared_ptr<fusioncompute::FusionCompute_Client> client = resource_->generate_client(
      {}, retry, timeouts, fusioncompute::FusionCompute_Mode_LAN);
  if (!client)
    return fail("the CNA client cannot connect and open " + resource_->disk_file());
  std::string file;
  // The simulator's own file for the disk is the reference the read is compared with.
  if (!volume_file(disk().urn, file))
    return fail("the simulator names no file for " + disk().urn);
  Read_Stats stats;
  std::string err;
  // Reads the whole disk in READ_UNIT (2 MiB) pieces, compares each with the file, and also checks
  // the written patches.
  if (!read_and_compare(*client, disk().size(), READ_UNIT, file, patches_, stats, err))
    return fail(err);
  if (!client->close())
    return fail("the CNA client cannot close the disk");
  char rate[96];
  // MB/s is bytes / 1e6 / seconds: 1 GiB in 2 s gives "537". A zero time prints 0 instead of
  // dividing by it.
  std::snprintf(rate, sizeof rate, "%.2f s, %.0f MB/s", stats.read_seconds,
                stats.read_seconds > 0 ? static_cast<double>(stats.bytes) / 1e6 / stats.read_seconds
                                       : 0.0);
  step("read " + disk().name + " whole through the CNA client over TLS: " +
       std::to_string(stats.bytes) + " bytes in " + rate);
  step("the disk read equals " + file + " byte for byte, written pattern included");
  return true;
}

bool Demo::release_resource()
{
  if (!resource_->release_resource())
    return fail("cannot release the backup resource");
  // Reset only after a successful release, so the destructor never handles a resource that was
  // released.
  resource_.reset();
  step("released the backup resource");
  return true;
}

bool Demo::delete_snapshot()
{
  fusioncompute::Snapshot_Manager snaps(vc_.vrm(), nullptr);
  const std::string uri = vm_.snapshot().lock()->uri;
  if (!snaps.del(uri, SNAPSHOT_DELETE_TIMEOUT))
    return fail("cannot delete the snapshot");
  // Cleared right after the deletion, before the check, so a failed check does not make the
  // destructor delete the snapshot again.
  snapshot_live_ = false;
  if (snaps.exist(uri))
    return fail("the snapshot is still there after its deletion");
  step("deleted the snapshot");
  return true;
}

bool Demo::log_out()
{
  std::shared_ptr<fusioncompute::Vrm> vrm = vc_.vrm().lock();
  if (!vrm || !vrm->logout())
    return fail("logout failed");
  json_spirit::Value state;
  if (!sim_->control("GET", "state", nullptr, &state) || state.type() != json_spirit::obj_type)
    return fail("cannot read the simulator's state");
  const json_spirit::Array* tokens = json_spirit::object_get_array(state.get_obj(), "tokens");
  // A missing "tokens" array also fails, as does any remaining token.
  if (tokens == nullptr || !tokens->empty())
    return fail("VRM still holds a session after the logout");
  step("logged out; VRM holds no session");
  return true;
}

bool Demo::stop_peers()
{
  // The reverse of start_peers: the disk server goes before the simulator whose disks it serves.
  cna_->stop();
  cna_.reset();
  sim_.reset();
  step("stopped the CNA disk server and the VRM simulator");
  return true;
}

bool Demo::volume_file(const std::string& urn, std::string& path)
{
  json_spirit::Value state;
  if (!sim_->control("GET", "state", nullptr, &state) || state.type() != json_spirit::obj_type)
    return false;
  const json_spirit::Array* vols = json_spirit::object_get_array(state.get_obj(), "volumes");
  if (vols == nullptr)
    return false;
  // The first volume with a matching urn wins; entries that are not objects, or lack either
  // string, are skipped.
  for (const json_spirit::Value& v : *vols) {
    if (v.type() != json_spirit::obj_type)
      continue;
    const std::string* u = json_spirit::object_get_str(v.get_obj(), "urn");
    const std::string* p = json_spirit::object_get_str(v.get_obj(), "path");
    if (u != nullptr && p != nullptr && *u == urn) {
      path = *p;
      return true;
    }
  }
  return false;
}

} // namespace demo
