#include "testbed/demo/main_job.h"

#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "backup/fusioncompute/agent/common/vm_backup_param.h"
#include "backup/fusioncompute/agent/common/vm_progress_info.h"
#include "backup/fusioncompute/agent/servant/vm_backup.h"
#include "platform/catalog/catalog_operator.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/image_block_reader.h"
#include "platform/host/host_settings.h"
#include "platform/job/job_activity.h"
#include "platform/json/json_parser.h"
#include "platform/json/json_dump.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#ifndef FC_DEMO_BLOCK_KINDS
#define FC_DEMO_BLOCK_KINDS 1
#endif

namespace demo {

namespace {

constexpr std::uint64_t MIB = 1ull << 20;
constexpr std::uint64_t DISK_SIZE = 1ull << 30;  // every disk of the demo scenario
constexpr std::uint64_t BLOCK = 2 * MIB;

std::string random_bytes(std::size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out)
    c = static_cast<char>(gen() & 0xff);
  return out;
}

// Text that compresses the way logs and configuration files do.
std::string text_bytes(std::size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  static const char* const words[] = {"backup ", "volume ", "snapshot ", "chunk ", "restore ",
                                      "datastore ", "2026-12-14 ", "INFO ", "\n", "vm-a "};
  std::string out;
  while (out.size() < n)
    out += words[gen() % (sizeof(words) / sizeof(words[0]))];
  out.resize(n);
  return out;
}

class Sha256 {
public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string hex()
  {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

bool file_sha(const std::string& path, std::uint64_t size, std::string& sha)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  Sha256 h;
  std::string buf(8 * MIB, '\0');
  std::uint64_t at = 0;
  bool ok = true;
  while (at < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
    const ssize_t n = ::pread(fd, &buf[0], want, static_cast<off_t>(at));
    if (n <= 0) {
      ok = false;
      break;
    }
    h.update(buf.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (ok)
    sha = h.hex();
  return ok;
}

std::string subtype_label(int subtype)
{
  switch (subtype) {
  case JOB_DEFINITION_SUBTYPE_FULL: return "full";
  case JOB_DEFINITION_SUBTYPE_INCREMENTAL: return "incremental";
  default: return "cumulative";
  }
}

std::string mib(std::uint64_t bytes)
{
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(bytes) / MIB);
  return b;
}

} // namespace

Main_Job::Main_Job(Main_Job_Options options) : options_(std::move(options)) {}

bool Main_Job::fail_(const std::string& text)
{
  error_ = text;
  return false;
}

// Disks of kinds this build's backup servant cannot read are taken out of a copy of the scenario
// (a VM with one fails its whole backup), so that the VMs are still backed up and the table says so.
bool Main_Job::prepare_scenario_(std::string& scenario_file)
{
  scenario_file = options_.scenario;
  if (FC_DEMO_BLOCK_KINDS)
    return true;
  std::ifstream in(options_.scenario);
  std::stringstream text;
  text << in.rdbuf();
  json_spirit::Value v;
  if (!in || !json_spirit::read(text.str(), v) || v.type() != json_spirit::obj_type)
    return fail_("cannot read the scenario " + options_.scenario);
  std::map<std::string, std::string> kinds;
  for (const json_spirit::Value& d : v.get_obj().at("datastores").get_array())
    kinds[d.get_obj().at("id").get_str()] = d.get_obj().at("storageType").get_str();
  std::string left_out;
  for (json_spirit::Value& vm : v.get_obj()["vms"].get_array()) {
    json_spirit::Array kept;
    for (json_spirit::Value& d : vm.get_obj()["disks"].get_array()) {
      const std::string kind = kinds[d.get_obj().at("datastore").get_str()];
      if (kind == "DSWARE" || kind == "FusionOneStorage")
        left_out += " " + d.get_obj().at("id").get_str();
      else
        kept.push_back(d);
    }
    vm.get_obj()["disks"] = kept;
  }
  skipped_.push_back("DSWare and FusionOne disks (" + left_out.substr(1) +
                     "): this build's backup servant cannot read them yet, so the VMs run without them");
  scenario_file = options_.work_dir + "/scenario.json";
  std::ofstream out(scenario_file);
  out << json_spirit::write(v);
  return out.good() ? true : fail_("cannot write " + scenario_file);
}

bool Main_Job::load_vms_(const std::string& scenario_file)
{
  json_spirit::Value state;
  if (!world_->vrm().control("GET", "state", nullptr, &state) || state.type() != json_spirit::obj_type)
    return fail_("the simulator's state cannot be read");
  std::ifstream in(scenario_file);
  std::stringstream text;
  text << in.rdbuf();
  json_spirit::Value sc;
  if (!json_spirit::read(text.str(), sc))
    return fail_("cannot read " + scenario_file);
  std::map<std::string, std::string> kinds;
  for (const json_spirit::Value& d : sc.get_obj().at("datastores").get_array())
    kinds[d.get_obj().at("id").get_str()] = d.get_obj().at("storageType").get_str();
  for (const json_spirit::Value& v : sc.get_obj().at("vms").get_array()) {
    Vm vm;
    vm.id = v.get_obj().at("id").get_str();
    vm.name = v.get_obj().at("name").get_str();
    vm.uuid = v.get_obj().at("uuid").get_str();
    for (const json_spirit::Value& d : v.get_obj().at("disks").get_array()) {
      Disk disk;
      disk.id = d.get_obj().at("id").get_str();
      const std::string kind = kinds[d.get_obj().at("datastore").get_str()];
      disk.kind = kind == "DSWARE" ? "DSWare" : kind == "FusionOneStorage" ? "FusionOne" : "NFS";
      const json_spirit::Value* indep = json_spirit::object_get_value(d.get_obj(), "indep");
      disk.backed_up = indep == nullptr || !indep->get_bool();
      for (const json_spirit::Value& s : state.get_obj().at("volumes").get_array())
        if (s.get_obj().at("id").get_str() == disk.id)
          disk.uuid = s.get_obj().at("uuid").get_str();
      if (disk.uuid.empty())
        return fail_("the simulator has no volume " + disk.id);
      vm.disks.push_back(disk);
    }
    vms_.push_back(vm);
  }
  return true;
}

// Writes between backups: small and large, at both ends of the disk, across 2 MiB boundaries,
// overwrites and zeroed ranges; seeded by round and disk so that every run writes the same.
bool Main_Job::write_changes_(unsigned round)
{
  unsigned seed = 1000 * (round + 1);
  for (const Vm& vm : vms_)
    for (const Disk& d : vm.disks) {
      ++seed;
      std::vector<std::pair<std::uint64_t, std::string>> writes;
      switch (round) {
      case 0:
        writes = {{0, random_bytes(MIB, seed)},
                  {20 * MIB - 150 * 1024, random_bytes(300 * 1024, seed + 1)},
                  {100 * MIB, text_bytes(512 * 1024, seed + 2)},
                  {DISK_SIZE - 4096, random_bytes(4096, seed + 3)}};
        break;
      case 1:
        writes = {{32 * 1024, random_bytes(64 * 1024, seed)},                 // overwrite
                  {40 * MIB - 4096, random_bytes(8192, seed + 1)},            // across a boundary
                  {100 * MIB + 64 * 1024, std::string(128 * 1024, '\0')},     // zeroed
                  {DISK_SIZE - 512, random_bytes(512, seed + 2)}};            // the last bytes
        break;
      default:
        writes = {{200 * MIB, text_bytes(2 * MIB, seed)},                     // one whole block
                  {4 * MIB - 1, random_bytes(2, seed + 1)}};                  // two blocks, 2 bytes
        break;
      }
      for (const auto& w : writes)
        if (!world_->write_disk(d.id, w.first, w.second))
          return fail_("cannot write into " + d.id);
    }
  return true;
}

bool Main_Job::disk_sha_(const std::string& volume, std::string& sha)
{
  json_spirit::Value reply;
  if (!world_->vrm().control("GET", "disk_sha256?volume=" + volume, nullptr, &reply) ||
      reply.type() != json_spirit::obj_type ||
      !json_spirit::object_get(reply.get_obj(), "sha256", sha))
    return fail_("the simulator cannot hash " + volume);
  return true;
}

bool Main_Job::backup_vm_(const Vm& vm, const std::string& label, int subtype, Point& point,
                          const std::atomic<bool>& stop)
{
  // The disk as the backup is about to see it: nothing writes while it runs, so this is the
  // disk at the backup's snapshot.
  for (const Disk& d : vm.disks) {
    if (!d.backed_up)
      continue;
    std::string sha;
    if (!disk_sha_(d.id, sha))
      return false;
    point.source_sha.push_back(sha);
  }

  const int n = ++next_id_;
  fusioncompute::VM_Backup_Param p;
  p.def_id_ = "demo-" + label + "-" + std::to_string(n);
  p.activity_id_ = "act-" + std::to_string(n);
  p.host_id_ = world_->host_id();
  p.resource_uuid_ = "demo-resource";
  p.target_device_id_ = "demo-device";
  p.access_key_ = world_->access_key();
  p.max_seconds_retry_ = 30;
  p.owner_host_ = "127.0.0.1";
  p.trans_mode_ = "lanssl";
  p.retry_.slot_time = 1;
  p.retry_.max_retries = 2;
  p.retry_.max_waiting_timeout = 60;
  p.sock_timeout_.recv_timeout = 30;
  p.vrm_info_.host = "127.0.0.1";
  p.vrm_info_.port = world_->vrm().http_port();
  p.vrm_info_.ssl = false;
  p.vrm_info_.username = "admin";
  p.vrm_info_.password = testbed::stored_vrm_password("Admin@123");
  p.vrm_info_.transport_host = "127.0.0.1";
  p.io_opts_.compression_method = COMPR_ZSTD;
  p.io_opts_.compression_level = 1;
  p.backup_type_ = static_cast<Job_Definition_Subtype>(subtype);
  p.pool_url_ = pool_dir_ + "/" + world_->host_id();
  p.vm_uri_ = std::string("/service/sites/") + testbed::World::SITE + "/vms/" + vm.id;
  p.vm_name_ = vm.name;
  p.catalog_.name = p.def_id_;
  p.catalog_.host_uuid = world_->host_id();
  p.catalog_.agent = "demo-agent";
  p.catalog_.instance_version = "8.0";
  p.catalog_.pool_uuid = "demo-pool";
  p.skip_indep_disk_ = true;
  p.parallelism_.disks_per_vm = 2;
  p.parallelism_.workers_per_disk = 2;
  const std::string def_id = p.def_id_;

  // The job's files, as the backup job makes them before its servants start.
  Job_Activity_Map act;
  if (act.open(def_id, JOB_DEFINITION_BACKUP, true) != 0)
    return fail_("cannot make the job activity of " + def_id);
  act->state.store(JOB_STATE_RUNNING);
  {
    fusioncompute::VM_Progress_Info_Handle h;
    if (h.open(def_id.c_str(), vm.uuid.c_str(), true, true, 0750) != 0)
      return fail_("cannot make the progress file of " + vm.name);
    h->reset();
  }

  // Progress as the job would show it, read from the VM's progress file; a stop cancels the
  // backup through the job activity, as cancel-job does.
  std::atomic<bool> done{false};
  std::thread progress([&] {
    fusioncompute::VM_Progress_Info_Handle h;
    if (h.open(def_id.c_str(), vm.uuid.c_str(), false, true, 0750) != 0)
      return;
    std::string last;
    while (!done.load()) {
      if (stop.load())
        act->state.store(JOB_STATE_CANCELING);
      const fusioncompute::VM_Progress_Info info = h->load();
      char line[160];
      std::snprintf(line, sizeof line, "  %-6s %-11s %s of %s, disks %d/%d", vm.name.c_str(), label.c_str(),
                    mib(info.processed_size).c_str(), mib(info.total_size).c_str(),
                    static_cast<int>(info.processed_volume), static_cast<int>(info.total_volume));
      if (info.total_size != 0 && line != last) {
        std::printf("%s\n", line);
        std::fflush(stdout);
        last = line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });

  const auto start = std::chrono::steady_clock::now();
  json_spirit::Value result;
  bool ok = false;
  {
    fusioncompute::VM_Backup b(std::move(p));
    point.set_uuid = b.bset_uuid_string();
    ok = b.backup(result);
  }
  point.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done.store(true);
  progress.join();
  if (!ok)
    return fail_("the " + label + " backup of " + vm.name + " failed: " +
                 (result.type() == json_spirit::obj_type ? json_spirit::write(result) : std::string("no result")));
  std::printf("  %-6s %-11s done in %.1f s: %s\n", vm.name.c_str(), label.c_str(), point.seconds,
              json_spirit::write(result).c_str());
  point.vm_id = vm.id;
  point.label = label;
  return true;
}

bool Main_Job::backup_all_(const std::string& label, int subtype, const std::atomic<bool>& stop)
{
  std::printf("== %s backup of %zu VMs\n", label.c_str(), vms_.size());
  for (const Vm& vm : vms_) {
    if (stop.load())
      return fail_("stopped");
    Point point;
    if (!backup_vm_(vm, label, subtype, point, stop))
      return false;
    points_.push_back(point);
  }
  return true;
}

// The backup's disk at one point: the chain the catalog answers for the set, replayed into a
// sparse file, its SHA-256 compared with the source's.
bool Main_Job::prove_(const Point& point)
{
  const Vm* vm = nullptr;
  for (const Vm& v : vms_)
    if (v.id == point.vm_id)
      vm = &v;
  if (vm == nullptr)
    return fail_("no VM " + point.vm_id);

  RESTful_Catalog_Operator op("127.0.0.1", 1, false, "", -1, 30);
  json_spirit::Object q;
  q["vm_uuid"] = vm->uuid;
  q["resource_uuid"] = "demo-resource";
  q["set_uuid"] = point.set_uuid;
  json_spirit::Value answer;
  if (!op.get_view("fusioncompute", "restore2", q, answer) || answer.type() != json_spirit::array_type)
    return fail_("the catalog has no chain for set " + point.set_uuid + ": " + op.error_text());
  std::vector<FusionCompute_Backup_Set> chain;
  for (const json_spirit::Value& r : answer.get_array()) {
    FusionCompute_Backup_Set set;
    if (r.type() != json_spirit::obj_type || !fusioncompute::load_backup_set(r.get_obj(), set))
      return fail_("a set of the chain of " + point.set_uuid + " does not load");
    chain.push_back(std::move(set));
  }
  if (chain.empty() || chain.back().uuid != point.set_uuid)
    return fail_("the chain of " + point.set_uuid + " does not end with it");

  std::size_t sha_index = 0;
  for (const Disk& d : vm->disks) {
    if (!d.backed_up)
      continue;
    Proof_Row row;
    row.vm = vm->name;
    row.disk = d.id;
    row.kind = d.kind;
    row.point = point.label;
    row.seconds = point.seconds;
    row.source_sha = point.source_sha.at(sha_index++);
    row.how = "chain replayed from the chunk images";
    // The set's own record carries each piece's size (the set loader does not).
    const json_spirit::Object& record = answer.get_array().back().get_obj();
    const json_spirit::Value* pieces = json_spirit::object_get_value(record, "pieces");
    if (pieces != nullptr && pieces->type() == json_spirit::array_type)
      for (const json_spirit::Value& piece : pieces->get_array()) {
        std::string object, path;
        long long size = 0;
        if (piece.type() != json_spirit::obj_type || !json_spirit::object_get(piece.get_obj(), "object", object) ||
            object != d.uuid)
          continue;
        if (json_spirit::object_get(piece.get_obj(), "size", size) && size > 0)
          row.backed_up += static_cast<std::uint64_t>(size);
        std::error_code ec;
        if (json_spirit::object_get(piece.get_obj(), "path", path)) {
          const auto sz = std::filesystem::file_size(pool_dir_ + "/" + chain.back().uri + "/" + path, ec);
          if (!ec)
            row.stored += sz;
        }
      }

    const std::string file = options_.work_dir + "/replay.img";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(DISK_SIZE)) != 0) {
      if (fd >= 0)
        ::close(fd);
      return fail_("cannot make " + file);
    }
    bool ok = true;
    std::string why;
    for (const FusionCompute_Backup_Set& set : chain)
      for (const Backup_Piece& piece : set.pieces) {
        if (!ok || piece.object != d.uuid)
          continue;
        Client_IO_Ex io;
        if (!io.connect(pool_dir_, Client_IO_Base::Options()) ||
            !io.open(set.uri + "/" + piece.path, Client_IO::OPEN_READ, 0, 0)) {
          ok = false;
          why = io.error_text();
          continue;
        }
        ok = Image_Block_Reader::read_blocks_align(
          io,
          [&](const char* buf, std::uint64_t len, std::int64_t off) {
            return off >= 0 && static_cast<std::uint64_t>(off) + len <= DISK_SIZE &&
                   ::pwrite(fd, buf, len, off) == static_cast<ssize_t>(len);
          },
          BLOCK);
        if (!ok)
          why = io.error_text();
        io.close();
      }
    ::close(fd);
    if (!ok) {
      std::remove(file.c_str());
      return fail_("the chain of " + point.set_uuid + " does not read back: " + why);
    }
    const bool hashed = file_sha(file, DISK_SIZE, row.restored_sha);
    std::remove(file.c_str());
    if (!hashed)
      return fail_("cannot hash the replayed disk " + d.id);
    rows_.push_back(row);
  }
  return true;
}

bool Main_Job::check_leftovers_()
{
  json_spirit::Value state;
  if (!world_->vrm().control("GET", "state", nullptr, &state) || state.type() != json_spirit::obj_type)
    return fail_("the simulator's state cannot be read");
  for (const Vm& vm : vms_) {
    // A VM whose block disks were backed up keeps the snapshot of its last incremental chain
    // link (the next incremental's base); any other VM keeps none.
    bool block_disks = false;
    for (const Disk& d : vm.disks)
      block_disks = block_disks || (d.backed_up && d.kind != "NFS");
    std::size_t n = 0;
    for (const json_spirit::Value& s : state.get_obj().at("snapshots").get_array())
      if (s.get_obj().at("vm").get_str() == vm.id)
        ++n;
    if (n > (block_disks ? 1u : 0u))
      leftovers_.push_back(vm.name + ": " + std::to_string(n) + " snapshots left");
  }
  const std::size_t resources = state.get_obj().at("resources").get_array().size();
  if (resources != 0)
    leftovers_.push_back(std::to_string(resources) + " backup resources not released");
  return true;
}

bool Main_Job::run(const std::atomic<bool>& stop)
{
  pool_dir_ = options_.work_dir + "/pool";
  std::error_code ec;
  std::filesystem::create_directories(pool_dir_, ec);
  std::string scenario;
  if (!prepare_scenario_(scenario))
    return false;

  std::printf("== starting the test world (VRM simulator, VBS fake, CNA disk servers, backup-server fake)\n");
  testbed::World world(testbed::World_Options{scenario, true});
  if (!world.start())
    return fail_("the test world does not start: " + world.error());
  world_ = &world;
  if (!world.has_ceph()) {
    skipped_.push_back("FusionOne disks are plain files, not RBD images: " + world.no_ceph_reason());
  }
  Host_Settings::instance().set(world.host_settings(true));
  std::printf("   VRM simulator on 127.0.0.1:%u (HTTP) and %u (HTTPS), data in %s\n",
              world.vrm().http_port(), world.vrm().https_port(), world.vrm().data_dir().c_str());
  std::printf("   Ceph: %s\n", world.has_ceph() ? world.ceph_conf().c_str() : world.no_ceph_reason().c_str());

  bool ok = load_vms_(scenario);
  for (const Vm& vm : vms_) {
    std::string disks;
    for (const Disk& d : vm.disks)
      disks += " " + d.id + "(" + d.kind + (d.backed_up ? "" : ", left out") + ")";
    std::printf("   VM %s (%s):%s\n", vm.name.c_str(), vm.id.c_str(), disks.c_str());
  }
  static const int subtypes[] = {JOB_DEFINITION_SUBTYPE_FULL, JOB_DEFINITION_SUBTYPE_INCREMENTAL,
                                 JOB_DEFINITION_SUBTYPE_CUMULATIVE};
  for (unsigned round = 0; ok && round < 3; ++round) {
    std::printf("== writing round %u of changes into every disk\n", round + 1);
    ok = write_changes_(round) && backup_all_(subtype_label(subtypes[round]), subtypes[round], stop);
  }
  if (ok) {
    skipped_.push_back("restore jobs: this build has no restore servant yet; each point is proved by "
                       "replaying its chain from the chunk images instead");
    std::printf("== proving every restore point\n");
    for (const Point& point : points_)
      if (!(ok = prove_(point)))
        break;
  }
  if (ok)
    ok = check_leftovers_();
  world_ = nullptr;
  return ok;
}

} // namespace demo
