/*
 * Runs the backup and restore demo against the test world. It may first drop block-storage disks
 * from the scenario, then starts the world and loads each VM's disks with the simulator's volume
 * UUIDs. Three rounds of writes follow, each ended by a full, an incremental or a cumulative
 * backup, either in-process or through agent_host jobs. Every point is then proved by replaying
 * its chain and comparing SHA-256s, and points are restored into new VMs and over the originals.
 * Results build up in points_, rows_, chains_, skipped_ and leftovers_, and world_ points at the
 * running world only inside run().
 */
#include "testbed/demo/main_job.h"
#include "testbed/demo/chain_proof.h"
#include "testbed/demo/agent_jobs.h"
#include "platform/catalog/catalog_db.h"

#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "backup/fusioncompute/agent/common/vm_backup_param.h"
#include "backup/fusioncompute/agent/common/vm_progress_info.h"
#include "backup/fusioncompute/agent/servant/vm_backup.h"
#include "backup/fusioncompute/agent/servant/vm_restore.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/vrm.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#ifndef FC_DEMO_JOBS
// 0 runs each VM's backup servant in this process; nonzero runs backups, and restores if the
// servant exists, through agent_host.
#define FC_DEMO_JOBS 0
#endif
#ifndef FC_DEMO_RESTORE_KINDS
// Nonzero makes restorable_ accept every VM, whatever its disk kinds.
#define FC_DEMO_RESTORE_KINDS 1
#endif
#ifndef FC_DEMO_BLOCK_KINDS
// Nonzero keeps the scenario file as given; 0 writes a copy without DSWare and FusionOne disks.
#define FC_DEMO_BLOCK_KINDS 1
#endif

namespace demo {

namespace {

// The one backup job definition every backup of the demo VMs runs under.
constexpr const char* BACKUP_DEFINITION = "demo-backup";

constexpr std::uint64_t MIB = 1ull << 20;
// Also the replay size in prove_, so a scenario disk of another size would not be compared whole.
constexpr std::uint64_t DISK_SIZE = 1ull << 30;  // every disk of the demo scenario

std::string random_bytes(std::size_t n, unsigned seed)
{
  // mt19937 with a fixed seed keeps every run's bytes the same; only the low byte of each draw is
  // kept.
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
  // Seeded words are appended until n is reached, then the text is cut to n, so the last word may
  // be partial.
  while (out.size() < n)
    out += words[gen() % (sizeof(words) / sizeof(words[0]))];
  out.resize(n);
  return out;
}

std::string subtype_label(int subtype)
{
  // Any value other than full or incremental is labelled "cumulative".
  switch (subtype) {
  case JOB_DEFINITION_SUBTYPE_FULL: return "full";
  case JOB_DEFINITION_SUBTYPE_INCREMENTAL: return "incremental";
  default: return "cumulative";
  }
}

std::string mib(std::uint64_t bytes)
{
  char b[32];
  // For example, 3145728 bytes give "3.0 MiB".
  std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(bytes) / MIB);
  return b;
}

// The servants' svc.conf of this build names the restore servant.
bool restore_servant_in_build()
{
  // A file that does not open gives empty text and so false.
  std::ifstream in(std::string(FC_DEMO_BINARY_DIR) + "/host/servant/svc.conf");
  std::stringstream text;
  text << in.rdbuf();
  return text.str().find("fusioncompute_servant_restore") != std::string::npos;
}

} // namespace

Main_Job::Main_Job(Main_Job_Options options) : options_(std::move(options)) {}

// Returns false so that a step can end with return fail_(...) or with ok || fail_(...).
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
  // The original scenario path is used unchanged.
  if (FC_DEMO_BLOCK_KINDS)
    return true;
  std::ifstream in(options_.scenario);
  std::stringstream text;
  text << in.rdbuf();
  json_spirit::Value v;
  // Fails when the file does not open or its text is not a JSON object.
  if (!in || !json_spirit::read(text.str(), v) || v.type() != json_spirit::obj_type)
    return fail_("cannot read the scenario " + options_.scenario);
  std::map<std::string, std::string> kinds;
  for (const json_spirit::Value& d : v.get_obj().at("datastores").get_array())
    kinds[d.get_obj().at("id").get_str()] = d.get_obj().at("storageType").get_str();
  std::string left_out;
  for (json_spirit::Value& vm : v.get_obj()["vms"].get_array()) {
    json_spirit::Array kept;
    for (json_spirit::Value& d : vm.get_obj()["disks"].get_array()) {
      // An unknown datastore maps to the empty string, so its disk is kept.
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
  // The filtered copy goes into the work directory, and the caller starts the world from it.
  scenario_file = options_.work_dir + "/scenario.json";
  std::ofstream out(scenario_file);
  out << json_spirit::write(v);
  return out.good() ? true : fail_("cannot write " + scenario_file);
}

bool Main_Job::load_vms_(const std::string& scenario_file)
{
  json_spirit::Value state;
  // Volume UUIDs exist only in the simulator's state, so each disk is looked up there by its id.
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
      // Any storage type other than the two block kinds is shown as NFS.
      disk.kind = kind == "DSWARE" ? "DSWare" : kind == "FusionOneStorage" ? "FusionOne" : "NFS";
      const json_spirit::Value* indep = json_spirit::object_get_value(d.get_obj(), "indep");
      // A disk is backed up unless it has "indep" set to true.
      disk.backed_up = indep == nullptr || !indep->get_bool();
      for (const json_spirit::Value& s : state.get_obj().at("volumes").get_array())
        if (s.get_obj().at("id").get_str() == disk.id)
          disk.uuid = s.get_obj().at("uuid").get_str();
      // No simulator volume matched the disk's id.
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
  // Seeds depend only on round and disk order, so runs repeat. For example, in round 1 the second
  // disk starts from 2002 and its other writes use 2003 and 2004.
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
      case 2:
        // 200 MiB is a multiple of 2 MiB, so this covers exactly one block.
        writes = {{200 * MIB, text_bytes(2 * MIB, seed)},                     // one whole block
                  {4 * MIB - 1, random_bytes(2, seed + 1)}};                  // two blocks, 2 bytes
        break;
      // Round 3 and above write over the disk so that a restore over the original has something to
      // undo.
      default:  // dirt over the original before it is restored
        writes = {{0, random_bytes(3 * MIB, seed)}, {500 * MIB, random_bytes(MIB, seed + 1)},
                  {DISK_SIZE - MIB, random_bytes(MIB, seed + 2)}};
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
  return source_sha(*world_, volume, sha, error_);
}

bool Main_Job::backup_vm_(const Vm& vm, const std::string& label, int subtype, Point& point,
                          const std::atomic<bool>& stop)
{
  // The disk as the backup is about to see it: nothing writes while it runs, so this is the
  // disk at the backup's snapshot.
  for (const Disk& d : vm.disks) {
    // SHAs are pushed in disk order for backed-up disks only; prove_ and add_restore_rows_ walk
    // the disks the same way with sha_index.
    if (!d.backed_up)
      continue;
    std::string sha;
    if (!disk_sha_(d.id, sha))
      return false;
    point.source_sha.push_back(sha);
  }

  fusioncompute::VM_Backup_Param p =
    backup_params(*world_, pool_dir_, vm.id, vm.name, static_cast<Job_Definition_Subtype>(subtype),
                  BACKUP_DEFINITION, 2);
  const std::string def_id = p.def_id_;
  point.definition = def_id;
  point.run_id = p.activity_id_;

  // The job's files, as the backup job makes them before its servants start.
  std::string why;
  if (!make_job_files(def_id, vm.uuid, why))
    return fail_(why);
  Job_Activity_Map act;
  if (act.open(def_id, JOB_DEFINITION_BACKUP, false) != 0)
    return fail_("cannot open the job activity of " + def_id);

  // Progress as the job would show it, read from the VM's progress file; a stop cancels the
  // backup through the job activity, as cancel-job does.
  std::atomic<bool> done{false};
  // The thread captures locals by reference, so nothing between here and the join may return.
  std::thread progress([&] {
    fusioncompute::VM_Progress_Info_Handle h;
    if (h.open(def_id.c_str(), vm.uuid.c_str(), false, true, 0750) != 0)
      return;
    std::string last;
    while (!done.load()) {
      // A stop cancels through the job activity's state; the backup itself sees it and ends.
      if (stop.load())
        act->state.store(JOB_STATE_CANCELING);
      const fusioncompute::VM_Progress_Info info = h->load();
      char line[160];
      std::snprintf(line, sizeof line, "  %-6s %-11s %s of %s, disks %d/%d", vm.name.c_str(), label.c_str(),
                    mib(info.processed_size).c_str(), mib(info.total_size).c_str(),
                    static_cast<int>(info.processed_volume), static_cast<int>(info.total_volume));
      // A line is printed only once the total is known and the text has changed since the last
      // one.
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
    b.storage_map(storage_rows(*world_));
    // The set UUID is taken before backup() runs, and check_run_ and prove_ use it.
    point.set_uuid = b.bset_uuid_string();
    ok = b.backup(result);
  }
  point.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // done is set first; otherwise join would wait on a loop that never ends.
  done.store(true);
  progress.join();
  if (!ok)
    return fail_("the " + label + " backup of " + vm.name + " failed: " +
                 (result.type() == json_spirit::obj_type ? json_spirit::write(result) : std::string("no result")));
  std::printf("  %-6s %-11s done in %.1f s: %s\n", vm.name.c_str(), label.c_str(), point.seconds,
              json_spirit::write(result).c_str());
  point.vm_id = vm.id;
  point.label = label;
  return check_run_(point, vm.name);
}

bool Main_Job::check_run_(const Point& point, const std::string& vm_name)
{
  // Every point must come from the one definition, so that the sets form one chain.
  if (point.definition != BACKUP_DEFINITION)
    return fail_("the " + point.label + " set of " + vm_name + " was made by definition \"" + point.definition +
                 "\", not by " + BACKUP_DEFINITION);
  // Two runs of one VM with the same run id would store their chunk images in the same place.
  for (const Point& p : points_)
    if (p.vm_id == point.vm_id && p.run_id == point.run_id)
      return fail_("the " + point.label + " run of " + BACKUP_DEFINITION + " for " + vm_name +
                   " has the run id of the " + p.label + " run (" + p.run_id +
                   "): its chunk images lie where that run's do");
  return true;
}

bool Main_Job::run_job_(const std::string& def_id, const std::string& def_file, const std::string& what,
                       const std::function<void()>& tick, const std::atomic<bool>& stop, double& seconds,
                       const std::string& logs)
{
  const auto start = std::chrono::steady_clock::now();
  // Runs the definition in an agent_host process; started() is false when it could not be
  // launched.
  Agent_Job_Run run(def_file, logs);
  if (!run.started())
    return fail_("agent_host does not start");
  // wait calls tick while the job runs and asks the stop predicate whether to cancel.
  const int rc = run.wait(tick, [&] { return stop.load(); });
  // One more tick after the end, so that the final progress is printed.
  tick();
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const json_spirit::Value summary = run.summary();
  std::printf("  job %s ended with exit code %d in %.1f s: %s\n", def_id.c_str(), rc, seconds,
              summary.type() == json_spirit::obj_type ? json_spirit::write(summary).c_str() : "(no summary)");
  if (rc != 0)
    return fail_(what + " failed (exit code " + std::to_string(rc) + "); its log: " + run.err_file());
  return true;
}

bool Main_Job::backup_job_(const std::string& label, int subtype, const std::atomic<bool>& stop)
{
  (void)subtype;  // the definition names it by its label
  std::printf("== %s backup job of %zu VMs (agent_host run-job, one servant process per VM)\n", label.c_str(),
              vms_.size());
  std::vector<Point> points(vms_.size());
  std::vector<Job_Vm> job_vms;
  for (std::size_t i = 0; i < vms_.size(); ++i) {
    for (const Disk& d : vms_[i].disks) {
      std::string sha;
      // The disks' SHAs are taken before the job starts, since nothing writes into them while it
      // runs.
      if (d.backed_up && !disk_sha_(d.id, sha))
        return false;
      if (d.backed_up)
        points[i].source_sha.push_back(sha);
    }
    job_vms.push_back({vms_[i].id, vms_[i].name, vms_[i].uuid});
  }
  // The schedule's next run: the definition file rewritten with the same id and this run's type.
  const std::string def_id = BACKUP_DEFINITION;
  // Every run rewrites the same definition file and id, so the catalog chains the runs as one
  // schedule would.
  const std::string def_file = options_.work_dir + "/" + def_id + ".json";
  // Each run gets its own log name, for example demo-backup.2-incremental.
  const std::string logs = options_.work_dir + "/" + def_id + "." + std::to_string(++backup_runs_) + "-" + label;
  std::string why;
  if (!write_backup_definition(*world_, def_file, def_id, label, job_vms, CHAIN_RESOURCE, CHAIN_POOL_UUID, 4, why))
    return fail_(why);

  std::map<std::string, std::string> last_line;
  // Polls each VM's progress file and prints a line only when it differs from that VM's last one.
  const auto tick = [&] {
    for (const Vm& vm : vms_) {
      fusioncompute::VM_Progress_Info_Handle h;
      if (h.open(def_id.c_str(), vm.uuid.c_str(), false, true, 0750) != 0)
        continue;
      const fusioncompute::VM_Progress_Info info = h->load();
      if (info.total_size == 0)
        continue;
      char line[160];
      std::snprintf(line, sizeof line, "  %-6s %-11s %s of %s, disks %d/%d", vm.name.c_str(), label.c_str(),
                    mib(info.processed_size).c_str(), mib(info.total_size).c_str(),
                    static_cast<int>(info.processed_volume), static_cast<int>(info.total_volume));
      if (last_line[vm.uuid] != line) {
        std::printf("%s\n", line);
        last_line[vm.uuid] = line;
      }
    }
  };
  double seconds = 0;
  if (!run_job_(def_id, def_file, "the " + label + " run of " + def_id, tick, stop, seconds, logs))
    return false;

  catalog::Catalog_DB db;
  if (!db.open(catalog::Catalog_DB::default_path(), 30))
    return fail_("the catalog does not open: " + db.error());
  for (std::size_t i = 0; i < vms_.size(); ++i) {
    std::vector<catalog::Set_Row> rows;
    // The last catalog row is taken as this run's set.
    if (!db.sets_of_vm("fusioncompute", vms_[i].uuid, CHAIN_RESOURCE, rows) || rows.empty())
      return fail_("the " + label + " job left no set of " + vms_[i].name + " in the catalog");
    // If that set is already a known point, the job committed nothing new for this VM.
    for (const Point& p : points_)
      if (p.set_uuid == rows.back().uuid)
        return fail_("the " + label + " job committed no new set of " + vms_[i].name);
    points[i].vm_id = vms_[i].id;
    points[i].label = label;
    points[i].set_uuid = rows.back().uuid;
    points[i].end_time = rows.back().end_time;
    // The job runs every VM together, so each point gets the job's total time.
    points[i].seconds = seconds;
    json_spirit::Value record;
    // The catalog record must name the definition and run, for check_run_.
    if (!json_spirit::read(rows.back().record, record) || record.type() != json_spirit::obj_type ||
        !json_spirit::object_get(record.get_obj(), "job_def_id", points[i].definition) ||
        !json_spirit::object_get(record.get_obj(), "job_activity_id", points[i].run_id))
      return fail_("the catalog's record of set " + rows.back().uuid + " names no definition and run");
    if (!check_run_(points[i], vms_[i].name))
      return false;
    // A point is kept only after its check passes, so a later check never sees a failed one.
    points_.push_back(points[i]);
  }
  return true;
}

bool Main_Job::backup_all_(const std::string& label, int subtype, const std::atomic<bool>& stop)
{
  std::printf("== %s backup of %zu VMs\n", label.c_str(), vms_.size());
  for (const Vm& vm : vms_) {
    // A stop is checked only between VMs; during a backup, backup_vm_'s progress thread cancels
    // it.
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

  // Indexes point.source_sha in the same disk order in which backup_vm_ filled it.
  std::size_t sha_index = 0;
  bool chain_shown = false;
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
    row.into = "replay";
    Replayed_Disk replayed;
    // Each disk is replayed into the same work file, which the next disk's replay overwrites.
    if (!replay_disk(pool_dir_, vm->uuid, point.set_uuid, d.uuid, DISK_SIZE,
                     options_.work_dir + "/replay.img", replayed, error_))
      return false;
    // A point other than a full one that starts its own chain: the backup fell back to a full one.
    if (replayed.chain_sets == 1 && point.label != "full") {
      row.point += "*";
      const std::string line = "* the point starts a new chain: the servant fell back to a full backup (for a VM "
                               "with DSWare or FusionOne disks: the base set's snapshot is gone); see the plug-in's log";
      // The skipped line is added once, however many points fell back.
      if (std::find(skipped_.begin(), skipped_.end(), line) == skipped_.end())
        skipped_.push_back(line);
    }
    row.backed_up = replayed.backed_up;
    row.stored = replayed.stored;
    row.restored_sha = replayed.sha;
    rows_.push_back(row);
    // Every disk of a set shares its chain, so only the first disk makes the chain row.
    if (!chain_shown) {
      // Every disk of a set has the set's chain: one line per point.
      chain_shown = true;
      // Points are proved in points_ order, oldest first, so earlier sets already have names here.
      // UUIDs not in the map are shown raw.
      point_names_[point.set_uuid] = row.point;
      Chain_Row c;
      c.vm = vm->name;
      c.definition = point.definition;
      c.point = row.point;
      c.set_uuid = point.set_uuid;
      c.run_id = point.run_id;
      for (const std::string& uuid : replayed.chain) {
        const auto name = point_names_.find(uuid);
        // Joined oldest first, for example "full > incremental".
        c.chain += (c.chain.empty() ? "" : " > ") + (name != point_names_.end() ? name->second : uuid);
      }
      chains_.push_back(c);
    }
  }
  return true;
}

bool Main_Job::create_vm_(const Vm& vm, const std::string& set_uuid, std::string& vm_uri)
{
  // The new VM is named, for example, vm-a-restored-3 after two earlier creations. The counter
  // rises only on success, and check_leftovers_ counts on it.
  if (!create_target_vm(*world_, vm.uuid, set_uuid, vm.name + "-restored-" + std::to_string(created_vms_ + 1),
                        vm_uri, error_))
    return false;
  ++created_vms_;
  return true;
}

bool Main_Job::restorable_(const Vm& vm)
{
  if (FC_DEMO_RESTORE_KINDS)
    return true;
  // Any backed-up disk of a block kind makes the VM unrestorable, and the reason is added to
  // skipped_ once.
  for (const Disk& d : vm.disks)
    if (d.backed_up && d.kind != "NFS") {
      const std::string line = "restores of VMs with DSWare or FusionOne disks: this build's restore servant "
                               "cannot write them yet (their points are proved by the replay rows only)";
      if (std::find(skipped_.begin(), skipped_.end(), line) == skipped_.end())
        skipped_.push_back(line);
      return false;
    }
  return true;
}

bool Main_Job::restore_(const Point& point, bool original, const std::atomic<bool>& stop)
{
  const Vm* vm = nullptr;
  for (const Vm& v : vms_)
    if (v.id == point.vm_id)
      vm = &v;
  if (vm == nullptr)
    return fail_("no VM " + point.vm_id);
  // A VM that cannot be restored is skipped, not failed.
  if (!restorable_(*vm))
    return true;
  std::string target_uri = std::string("/service/sites/") + testbed::World::SITE + "/vms/" + vm->id;
  // For a new VM, create_vm_ replaces the original's URI with the new VM's.
  if (!original && !create_vm_(*vm, point.set_uuid, target_uri))
    return false;
  // The target's id is the URI's last path segment.
  const std::string target_id = target_uri.substr(target_uri.rfind('/') + 1);

  std::string target_uuid;
  std::map<std::string, std::string> target_volume;
  if (!target_volumes_(target_uri, *vm, original, target_uuid, target_volume))
    return false;

  // Each restore gets its own definition id, so that job files never collide.
  const int n = ++next_id_;
  const std::string def_id = "demo-restore-" + std::to_string(n);
  fusioncompute::VM_Restore_Param p = restore_params(*world_, pool_dir_, vm->id, vm->name, vm->uuid, point.set_uuid,
                                                     target_uri, original, def_id);
  std::string why;
  if (target_uuid.empty() || !make_job_files(def_id, target_uuid, why))
    return fail_("cannot make the job files of the restore into " + target_id + ": " + why);

  const std::string label = point.label + (original ? " -> original" : " -> new VM");
  std::printf("  %-6s restore of the %s point into %s\n", vm->name.c_str(), point.label.c_str(),
              original ? ("the original " + vm->id).c_str() : ("new VM " + target_id).c_str());
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  // The job stops a VM before it restores over it; the servant writes only a stopped VM.
  if (original && !world_->set_vm_status(vm->id, "stopped"))
    return fail_("cannot stop " + vm->id + " for the restore over it");
  json_spirit::Value result;
  bool ok = false;
  {
    fusioncompute::VM_Restore r(std::move(p));
    r.storage_map(storage_rows(*world_));
    // A stop that came before this point skips the restore altogether.
    ok = !stop.load() && r.restore(result);
  }
  if (original && !world_->set_vm_status(vm->id, "running"))
    return fail_("cannot start " + vm->id + " again after the restore over it");
  if (stop.load())
    return fail_("stopped");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok)
    return fail_("the restore of " + vm->name + " (" + label + ") failed: " +
                 (result.type() == json_spirit::obj_type ? json_spirit::write(result) : std::string("no result")));
  std::printf("  %-6s restored in %.1f s: %s\n", vm->name.c_str(), seconds, json_spirit::write(result).c_str());

  add_restore_rows_(point, *vm, original ? "original" : "new VM " + target_id, seconds, target_volume);
  // add_restore_rows_ reports failure only through error_.
  return error_.empty();
}

bool Main_Job::target_volumes_(const std::string& vm_uri, const Vm& vm, bool original, std::string& target_uuid,
                               std::map<std::string, std::string>& volumes)
{
  std::vector<std::string> uuids;
  for (const Disk& d : vm.disks)
    uuids.push_back(d.uuid);
  return target_volumes(*world_, vm_uri, uuids, original, target_uuid, volumes, error_);
}

void Main_Job::add_restore_rows_(const Point& point, const Vm& vm, const std::string& into, double seconds,
                                 const std::map<std::string, std::string>& volumes)
{
  std::size_t sha_index = 0;
  for (const Disk& d : vm.disks) {
    if (!d.backed_up)
      continue;
    Proof_Row row;
    row.vm = vm.name;
    row.disk = d.id;
    row.kind = d.kind;
    row.point = point.label;
    row.seconds = seconds;
    row.source_sha = point.source_sha.at(sha_index++);
    row.into = into;
    // The replay row of the same disk and point provides the backed-up and stored sizes. It also
    // provides the point's name, which carries "*" when the backup fell back to full.
    for (const Proof_Row& r : rows_)
      if (r.vm == row.vm && r.disk == row.disk && (r.point == row.point || r.point == row.point + "*") &&
          r.into == "replay") {
        row.point = r.point;
        row.backed_up = r.backed_up;
        row.stored = r.stored;
      }
    const auto t = volumes.find(d.uuid);
    if (t == volumes.end()) {
      // The target has no volume for this disk; the row is kept, and the mismatch shows in its
      // SHA.
      row.restored_sha = "(no such disk)";
    } else if (!disk_sha_(t->second, row.restored_sha)) {
      // error_ is already set; rows added before this one stay.
      return;
    }
    rows_.push_back(row);
  }
}

bool Main_Job::restore_job_(const std::string& label, bool original, const std::atomic<bool>& stop)
{
  std::printf("== restore job of the %s points into %s (agent_host run-job, one servant process per VM)\n",
              label.c_str(), original ? "the original VMs" : "new VMs");
  std::vector<const Point*> points;
  std::vector<Restore_Entry> entries;
  for (const Point& p : points_) {
    // Only the points with this label go into this job.
    if (p.label != label)
      continue;
    const Vm* vm = nullptr;
    for (const Vm& v : vms_)
      if (v.id == p.vm_id)
        vm = &v;
    if (vm == nullptr)
      return fail_("no VM " + p.vm_id);
    if (!restorable_(*vm))
      continue;
    points.push_back(&p);
    // The new VM's name is the source name plus the label, and it is looked up by that name after
    // the job.
    entries.push_back({{vm->id, vm->name, vm->uuid}, p.end_time, vm->name + "-" + label, original});
  }
  // Nothing to restore is not a failure.
  if (entries.empty())
    return true;
  const std::string def_id = "demo-restore-" + label + (original ? "-original" : "-new");
  const std::string def_file = options_.work_dir + "/" + def_id + ".json";
  std::string why;
  if (!write_restore_definition(*world_, def_file, def_id, entries, CHAIN_RESOURCE, CHAIN_POOL_UUID, why))
    return fail_(why);
  double seconds = 0;
  if (!run_job_(def_id, def_file, "the restore job " + def_id, [] {}, stop, seconds))
    return false;

  json_spirit::Value state;
  if (!world_->vrm().control("GET", "state", nullptr, &state) || state.type() != json_spirit::obj_type)
    return fail_("the simulator's state cannot be read");
  // After the job, the targets are found in the simulator's state, by name when they are new VMs.
  for (const Point* p : points) {
    const Vm* vm = nullptr;
    for (const Vm& v : vms_)
      if (v.id == p->vm_id)
        vm = &v;
    // vm was found for this same point in the loop above.
    std::string target_id = vm->id;
    if (!original) {
      target_id.clear();
      for (const json_spirit::Value& v : state.get_obj().at("vms").get_array())
        if (v.get_obj().at("name").get_str() == vm->name + "-" + label)
          target_id = v.get_obj().at("id").get_str();
      if (target_id.empty())
        return fail_("the restore job made no VM " + vm->name + "-" + label);
      // Both counters set what check_leftovers_ allows: VMs made, and safety snapshots taken over
      // originals.
      ++created_vms_;
    } else {
      ++safety_snapshots_;
    }
    std::string target_uuid;
    std::map<std::string, std::string> volumes;
    if (!target_volumes_(std::string("/service/sites/") + testbed::World::SITE + "/vms/" + target_id, *vm,
                         original, target_uuid, volumes))
      return false;
    add_restore_rows_(*p, *vm, original ? "original" : "new VM " + target_id, seconds, volumes);
    if (!error_.empty())
      return false;
  }
  return true;
}

bool Main_Job::check_leftovers_()
{
  json_spirit::Value state;
  if (!world_->vrm().control("GET", "state", nullptr, &state) || state.type() != json_spirit::obj_type)
    return fail_("the simulator's state cannot be read");
  // Safety snapshots form one budget across all VMs: each VM over its allowance may use one. For
  // example, with a budget of 2, a block-disk VM with 2 snapshots is allowed 2, and 1 remains.
  std::size_t allowed_safety = safety_snapshots_;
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
    // A restore job over the original takes a snapshot first (kept, for the way back).
    std::size_t allowed = block_disks ? 1u : 0u;
    if (allowed_safety > 0 && n > allowed) {
      ++allowed;
      --allowed_safety;
    }
    if (n > allowed)
      leftovers_.push_back(vm.name + ": " + std::to_string(n) + " snapshots left");
  }
  const std::size_t vms = state.get_obj().at("vms").get_array().size();
  // Expected VMs are the scenario's plus every one a restore created.
  if (vms != vms_.size() + created_vms_)
    leftovers_.push_back(std::to_string(vms) + " VMs where the scenario's " + std::to_string(vms_.size()) +
                         " and the " + std::to_string(created_vms_) + " restored ones should be");
  // A servant's own exit can trail its host's under load: it counts as left behind only when it
  // is still there ten seconds on.
  std::vector<pid_t> servants = live_servants();
  // Up to 100 waits of 100 ms each, that is ten seconds.
  for (int i = 0; i < 100 && !servants.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    servants = live_servants();
  }
  if (!servants.empty())
    leftovers_.push_back(std::to_string(servants.size()) + " servant processes still running");
  const std::size_t resources = state.get_obj().at("resources").get_array().size();
  if (resources != 0)
    leftovers_.push_back(std::to_string(resources) + " backup resources not released");
  // Leftovers are reported in leftovers_ and do not fail the run.
  return true;
}

bool Main_Job::run(const std::atomic<bool>& stop)
{
  pool_dir_ = options_.work_dir + "/pool";
  std::error_code ec;
  // A failure here is ignored; a missing pool shows up in later steps.
  std::filesystem::create_directories(pool_dir_, ec);
  std::string scenario;
  if (!prepare_scenario_(scenario))
    return false;

  std::printf("== starting the test world (VRM simulator, VBS fake, CNA disk servers, backup-server fake)\n");
  testbed::World world(testbed::World_Options{scenario, true});
  if (!world.start())
    return fail_("the test world does not start: " + world.error());
  // world_ is valid only until this function ends and is reset to null before it returns.
  world_ = &world;
  if (!world.has_ceph()) {
    skipped_.push_back("FusionOne disks are plain files, not RBD images: " + world.no_ceph_reason());
  }
  Host_Settings_Data settings = world.host_settings(true);
  // The chain pool points at pool_dir_, and the settings are installed before any servant runs.
  settings.storage_pools[CHAIN_POOL_UUID] = {CHAIN_POOL_UUID, "demo pool", pool_dir_, {}};
  Host_Settings::instance().set(settings);
  std::printf("   VRM simulator on 127.0.0.1:%u (HTTP) and %u (HTTPS), data in %s\n",
              world.vrm().http_port(), world.vrm().https_port(), world.vrm().data_dir().c_str());
  std::printf("   Ceph: %s\n", world.has_ceph() ? world.ceph_conf().c_str() : world.no_ceph_reason().c_str());

  bool ok = load_vms_(scenario);
  if (ok && FC_DEMO_JOBS) {
    std::string why;
    // fail_ returns false, so ok is false when either prepare_agent or the fallback fails.
    ok = prepare_agent(world, pool_dir_, CHAIN_POOL_UUID, options_.work_dir + "/host.json", why) || fail_(why);
  } else if (ok) {
    skipped_.push_back("backup jobs through the agent host: the job executors are not in this build; "
                       "the backup servant's VM job runs in this process instead");
  }
  for (const Vm& vm : vms_) {
    std::string disks;
    for (const Disk& d : vm.disks)
      disks += " " + d.id + "(" + d.kind + (d.backed_up ? "" : ", left out") + ")";
    std::printf("   VM %s (%s):%s\n", vm.name.c_str(), vm.id.c_str(), disks.c_str());
  }
  static const int subtypes[] = {JOB_DEFINITION_SUBTYPE_FULL, JOB_DEFINITION_SUBTYPE_INCREMENTAL,
                                 JOB_DEFINITION_SUBTYPE_CUMULATIVE};
  // Round r writes its changes and then takes backup r: full, then incremental, then cumulative.
  // The loop stops at the first failure.
  for (unsigned round = 0; ok && round < 3; ++round) {
    std::printf("== writing round %u of changes into every disk\n", round + 1);
    ok = write_changes_(round) &&
         (FC_DEMO_JOBS ? backup_job_(subtype_label(subtypes[round]), subtypes[round], stop)
                       : backup_all_(subtype_label(subtypes[round]), subtypes[round], stop));
  }
  if (ok) {
    std::printf("== proving every restore point by replaying its chain from the chunk images\n");
    // points_ order is oldest first, which prove_ needs to name earlier sets.
    for (const Point& point : points_)
      if (!(ok = prove_(point)))
        break;
    // Each VM's chain together, oldest point first.
    std::stable_sort(chains_.begin(), chains_.end(),
                     [](const Chain_Row& a, const Chain_Row& b) { return a.vm < b.vm; });
  }
  // Restores through the restore servant's VM job: the incremental and the cumulative point of
  // every VM into new VMs, then, after more writes, the full point over the original VM.
  const bool restore_jobs = FC_DEMO_JOBS && restore_servant_in_build();
  if (ok && restore_jobs) {
    // The new-VM restores run before the round-3 writes, from the backups of untouched disks.
    ok = restore_job_("incremental", false, stop) && restore_job_("cumulative", false, stop);
    if (ok) {
      std::printf("== writing into every disk, then restoring the full points over the original VMs\n");
      // Round 3 writes over the disks first, so the full restore over the original has something
      // to undo.
      ok = write_changes_(3) && restore_job_("full", true, stop);
    }
  } else if (ok) {
    skipped_.push_back(std::string("restore jobs through the agent host: ") +
                       (FC_DEMO_JOBS ? "the servants' svc.conf names no restore servant"
                                     : "the job executors are not in this build") +
                       "; the restore servant's VM job runs in this process instead");
    std::printf("== restores into new VMs\n");
    // Every point but the full one is restored into a new VM.
    for (const Point& point : points_)
      if (point.label != "full" && !(ok = restore_(point, false, stop)))
        break;
    if (ok) {
      std::printf("== writing into every disk, then restoring the full point over the original VMs\n");
      ok = write_changes_(3);
      for (const Point& point : points_)
        if (ok && point.label == "full" && !(ok = restore_(point, true, stop)))
          break;
    }
  }
  if (ok)
    ok = check_leftovers_();
  world_ = nullptr;
  return ok;
}

} // namespace demo
