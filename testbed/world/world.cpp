/*
 * Builds and tears down the test world. start() finds the Ceph cluster, launches the VRM simulator
 * with the VBS fake and the Ceph arguments, and exports the VBS and CA environment. It then starts
 * the CNA servers, derives storage rows from the scenario and hands them to the backup-server
 * fake. The host, disk, VM and volume helpers assume a successful start and mostly go through the
 * simulator's control interface. The destructor undoes everything in reverse and restores each
 * variable recorded in saved_env_.
 */
#include "testbed/world/world.h"

#include "platform/json/json_parser.h"
#include "testbed/vrm_peers/vrm_peers.h"
#include "testbed/world/hex_text.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testbed {
namespace {

// Each byte read becomes two lower-case hex digits, so 4 bytes give 8 characters. The masks keep
// both indexes within 0..15 even when get() returns EOF.
std::string random_hex(std::size_t bytes)
{
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    const int c = in.get();
    out += digits[(c >> 4) & 0xf];
    out += digits[c & 0xf];
  }
  return out;
}

} // namespace

std::string World::world_scenario()
{
  return std::string(WORLD_DIR) + "/world.json";
}

// Each World gets a fresh host id ("world-host-" plus 8 hex digits) and a 32-digit access key.
// Both reach the fake and host_settings().
World::World(World_Options options)
  : options_(std::move(options)),
    host_id_("world-host-" + random_hex(4)),
    access_key_(random_hex(16))
{
}

World::~World()
{
  // The fake goes first, then the CNA servers, then the simulator. Any pointer may still be null
  // after a failed or missing start().
  backupd_.reset();
  if (cna_tls_)
    cna_tls_->stop();
  if (cna_plain_)
    cna_plain_->stop();
  cna_tls_.reset();
  cna_plain_.reset();
  sim_.reset();  // the simulator removes its RBD images as it stops
  // Restoring newest-first means a variable set twice ends with the value it had before the World.
  // A variable that was absent before is unset.
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

void World::set_env_(const char* name, const std::string& value)
{
  // The prior value, or its absence, is recorded on every call, even for a name already set. The
  // destructor's restore depends on this record.
  const char* old = std::getenv(name);
  saved_env_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  ::setenv(name, value.c_str(), 1);
}

bool World::find_ceph_()
{
  // find_ceph_ fails only when FC_CEPH_DIR names a folder with neither a SKIP file nor a readable
  // ceph.conf. Every other lack of Ceph leaves ceph_conf_ empty and a reason in no_ceph_, so
  // start() goes on with has_ceph() false.
  if (!options_.ceph) {
    no_ceph_ = "this world runs without Ceph";
    return true;
  }
  const char* dir = std::getenv("FC_CEPH_DIR");
  if (dir == nullptr || *dir == '\0') {
    no_ceph_ = "FC_CEPH_DIR is not set; ctest sets it to the Ceph cluster it starts";
    return true;
  }
  std::ifstream skip(std::string(dir) + "/SKIP");
  if (skip) {
    // The SKIP file's whole text becomes the reason, unchanged.
    no_ceph_.assign(std::istreambuf_iterator<char>(skip), {});
    return true;
  }
  const std::string conf = std::string(dir) + "/ceph.conf";
  if (::access(conf.c_str(), R_OK) != 0) {
    error_ = "no Ceph cluster at " + std::string(dir) + " (did testbed/ceph/start.sh fail?)";
    return false;
  }
  ceph_conf_ = conf;
  return true;
}

bool World::make_rows_(const std::string& scenario)
{
  std::ifstream in(scenario);
  std::stringstream text;
  text << in.rdbuf();
  json_spirit::Value v;
  // A missing or unparsable scenario fails. A scenario without a datastores array succeeds with no
  // rows.
  if (!json_spirit::read(text.str(), v) || v.type() != json_spirit::obj_type) {
    error_ = "unreadable scenario " + scenario;
    return false;
  }
  const json_spirit::Object& o = v.get_obj();
  std::string site;
  const json_spirit::Value* sites = json_spirit::object_get_value(o, "sites");
  if (sites != nullptr && sites->type() == json_spirit::array_type && !sites->get_array().empty() &&
      sites->get_array()[0].type() == json_spirit::obj_type)
    json_spirit::object_get(sites->get_array()[0].get_obj(), "id", site);
  // The site is the id of the first sites entry, or site1. A datastore's own site field overrides
  // it.
  if (site.empty())
    site = "site1";
  const json_spirit::Value* stores = json_spirit::object_get_value(o, "datastores");
  if (stores == nullptr || stores->type() != json_spirit::array_type)
    return true;
  int n = 0;
  for (const json_spirit::Value& d : stores->get_array()) {
    if (d.type() != json_spirit::obj_type)
      continue;
    std::string type, id, name, ds_site = site;
    json_spirit::object_get(d.get_obj(), "storageType", type);
    json_spirit::object_get(d.get_obj(), "id", id);
    json_spirit::object_get(d.get_obj(), "name", name);
    json_spirit::object_get(d.get_obj(), "site", ds_site);
    // Only FusionOneStorage datastores get rows, and ids count from 1 over the ones kept. With
    // NFS, DSWARE and FusionOne datastores, the single row has id 1; site S and datastore d give
    // urn urn:sites:S:datastores:d.
    if (type != "FusionOneStorage")
      continue;
    json_spirit::Object row;
    row["is_registered"] = true;
    row["id"] = ++n;
    row["uuid"] = "row-" + random_hex(8);
    row["name"] = name.empty() ? id : name;
    row["username"] = "admin";
    row["urn"] = "urn:sites:" + ds_site + ":datastores:" + id;
    row["site_urn"] = "urn:sites:" + ds_site;
    row["type"] = type;
    row["host_uuid"] = host_id_;
    // Empty when the world runs without Ceph.
    row["config_file_path"] = ceph_conf_;
    row["extended_attrs"] = json_spirit::Object();
    rows_.push_back(row);
  }
  return true;
}

bool World::start()
{
  if (!find_ceph_())
    return false;
  const std::string scenario = options_.scenario.empty() ? world_scenario() : options_.scenario;
  std::vector<std::string> args = {"--vbs-cli", VBS_FAKE_PATH};
  if (options_.vbs_block_size != 0) {
    args.push_back("--vbs-block-size");
    args.push_back(std::to_string(options_.vbs_block_size));
  }
  // The Ceph arguments are passed only when find_ceph_ stored a configuration. The pool is
  // ceph_pool_, "rbd" here.
  if (!ceph_conf_.empty()) {
    args.push_back("--ceph-conf");
    args.push_back(ceph_conf_);
    args.push_back("--ceph-pool");
    args.push_back(ceph_pool_);
  }
  sim_ = std::make_unique<Vrm_Sim_Process>(scenario, args);
  if (!sim_->start()) {
    error_ = "VRM simulator: " + sim_->error();
    return false;
  }
  json_spirit::object_get(sim_->info(), "vbs_root", vbs_root_);
  // The VBS environment below points at this folder, so start() stops here without it.
  if (vbs_root_.empty()) {
    error_ = "the VRM simulator keeps no VBS volumes";
    return false;
  }
  // Set only after the simulator is up, since the values come from it. They change this process's
  // environment, which code under test reads.
  set_env_("FC_VBS_CLI", VBS_FAKE_PATH);
  set_env_("VBS_FAKE_ROOT", vbs_root_);
  set_env_("FC_VBS_DEVICE_FOLDER", vbs_root_);
  set_env_("FC_TLS_CA_FILE", sim_->ca_file());

  // start_cna_servers writes its failure reason straight into error_.
  if (!start_cna_servers(*sim_, cna_plain_, cna_tls_, error_))
    return false;

  if (!make_rows_(scenario))
    return false;
  // The fake serves HTTPS with the simulator's certificate, so that one CA file trusts both.
  std::string cert, key;
  json_spirit::object_get(sim_->info(), "cert_file", cert);
  json_spirit::object_get(sim_->info(), "key_file", key);
  // The TLS files go as certificate, key, CA. The fake then shares the simulator's CA file.
  backupd_ = std::make_unique<Backupd_Fake_Process>(access_key_,
                                                    std::vector<std::string>{cert, key, sim_->ca_file()});
  if (!backupd_->start()) {
    error_ = "backup-server fake: " + backupd_->error();
    return false;
  }
  // The fake rereads the rows on every request, so writing them once it listens is enough.
  if (!backupd_->write_rows(rows_)) {
    error_ = "cannot write the storage rows";
    return false;
  }
  return true;
}

Host_Settings_Data World::host_settings(bool tls) const
{
  Host_Settings_Data d;
  d.backup_server_host = "127.0.0.1";
  // Needs a started backupd_. tls picks the HTTPS port, otherwise the HTTP port.
  d.backup_server_port = tls ? backupd_->https_port() : backupd_->http_port();
  d.backup_server_ssl = tls;
  d.access_key = access_key_;
  d.host_id = host_id_;
  return d;
}

bool World::write_disk(const std::string& volume, uint64_t offset, const std::string& bytes) const
{
  json_spirit::Object body;
  body["volume"] = volume;
  body["offset"] = offset;
  // The bytes travel as hex text; the offset travels as a JSON number.
  body["hex"] = to_hex(bytes);
  const json_spirit::Value v(body);
  return sim_->control("POST", "disk", &v);
}

bool World::set_vm_status(const std::string& vm_id, const std::string& status) const
{
  json_spirit::Object body;
  body["vm"] = vm_id;
  body["status"] = status;
  const json_spirit::Value v(body);
  return sim_->control("POST", "vm_status", &v);
}

bool World::read_disk(const std::string& volume, uint64_t offset, uint64_t length, std::string& bytes,
                      const std::string& snapshot) const
{
  std::string path = "disk?volume=" + volume + "&offset=" + std::to_string(offset) +
                     "&length=" + std::to_string(length);
  if (!snapshot.empty())
    path += "&snapshot=" + snapshot;
  json_spirit::Value reply;
  std::string hex;
  // Succeeds only when the reply holds hex that decodes to exactly length bytes. A shorter reply
  // returns false, with bytes holding what was decoded.
  return sim_->control("GET", path, nullptr, &reply) && reply.type() == json_spirit::obj_type &&
         json_spirit::object_get(reply.get_obj(), "hex", hex) && from_hex(hex, bytes) &&
         bytes.size() == length;
}

bool World::disk_digest(const std::string& volume, std::string& digest, const std::string& snapshot) const
{
  std::string path = "disk_digest?volume=" + volume;
  if (!snapshot.empty())
    path += "&snapshot=" + snapshot;
  json_spirit::Value reply;
  digest.clear();
  // A digest of any length other than 64 characters counts as failure, and digest may still hold
  // it.
  return sim_->control("GET", path, nullptr, &reply) && reply.type() == json_spirit::obj_type &&
         json_spirit::object_get(reply.get_obj(), "digest", digest) && digest.size() == 64;
}

json_spirit::Object World::volume_state(const std::string& id) const
{
  json_spirit::Value reply;
  if (!sim_->control("GET", "state", nullptr, &reply) || reply.type() != json_spirit::obj_type)
    return {};
  const json_spirit::Value* vols = json_spirit::object_get_value(reply.get_obj(), "volumes");
  if (vols == nullptr || vols->type() != json_spirit::array_type)
    return {};
  for (const json_spirit::Value& v : vols->get_array()) {
    if (v.type() != json_spirit::obj_type)
      continue;
    // The first volume whose id, urn or uri equals the argument wins. A failed control call or no
    // match gives an empty object.
    for (const char* key : {"id", "urn", "uri"}) {
      std::string text;
      if (json_spirit::object_get(v.get_obj(), key, text) && text == id)
        return v.get_obj();
    }
  }
  return {};
}

} // namespace testbed
