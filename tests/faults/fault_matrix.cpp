/*
 * Shared machinery of the fault matrix: start_matrix writes one simulator scenario that gives each
 * backup cell its own VM, beside one or two source VMs for restores, and numbers them all through
 * index_. run_table backs up the needed source VMs once, runs each cell and then restores every
 * committed set. run_cell_ records the VMs, snapshots, backup resources and sets before a job and
 * installs the cell's faults and storage-row changes. It runs the job, kills or cancels it once
 * reached_ sees the cell's point, and then checks the outcome, the failure text, the history, what
 * the job left behind and the pool. Killed cells end in rerun_. committed_ collects the path of
 * every piece of every set seen, so check_pool_ can flag any other file, and set_keys_ names the
 * sets that check_committed_sets_ restores at the end of a table.
 */
#include "fault_matrix.h"

#include "backup/json_spirit/json_extract.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"
#include "testbed/cna_server/cna_faults.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace faults_test {

namespace {

// Backups, restores, sets_of lookups and the final check restore all use this source id, so each
// set of the matrix is filed under it.
const char* const SOURCE_ID = "res-m";   // the job source of every backup cell
const char* const SOURCE_VM = "restore-source";
// This VM joins the scenario only when a restore cell is a FusionOne one; no backup cell restores
// from it.
const char* const SOURCE_VM_F1 = "restore-source-f1";  // a FusionOne disk

// Gives "" for a value that is not a JSON object, and also for an object without the key, which is
// the default passed below.
std::string text(const json_spirit::Value& v, const char* key)
{
  if (v.type() != json_spirit::obj_type)
    return std::string();
  return json_spirit::object_get_or_default(v.get_obj(), key, "");
}

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
  // The next search starts after the inserted text, so a replacement that contains `from` is not
  // replaced again. For example, "{VM}/{VM}" with {VM} replaced by i-f0000002 gives
  // i-f0000002/i-f0000002.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Short peer time-outs and one retry, so that a cell waits seconds, not minutes, on a fault.
const char* const OPTIONS = R"({"channels": 2, "sock_connect_timeout": 3, "sock_send_timeout": 3,
    "sock_recv_timeout": 3, "retry_max_retries": 1, "retry_max_internal": 1,
    "max_waiting_timeout": 20})";

// Data extents of a sparse file as [begin, end) pairs.
std::vector<std::pair<off_t, off_t>> extents(int fd, off_t size)
{
  std::vector<std::pair<off_t, off_t>> out;
  off_t at = 0;
  // SEEK_DATA fails once no data lies at or past `at` (ENXIO), and that ends the loop. The
  // filesystem may report extents rounded out to its blocks.
  while (at < size) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0)
      break;
    // A failed SEEK_HOLE counts everything up to `size` as data. The clamp keeps each pair inside
    // the compared length.
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0)
      hole = size;
    out.emplace_back(data, std::min(hole, size));
    at = hole;
  }
  return out;
}

// Empty when the two disk files hold the same `size` bytes (past a file's end: zeros);
// otherwise where they differ. Only the data extents of either file are read.
std::string compare_disks(const std::string& a, const std::string& b, off_t size)
{
  // Comparing only where either file has data is enough, because holes in both files read as
  // zeros.
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  std::string error;
  if (fa < 0 || fb < 0)
    error = "cannot open " + a + " or " + b;
  // The extents of both files are joined, so a range that is data in one file and a hole in the
  // other is still read from both. Overlapping ranges are read twice, which costs time but not
  // correctness.
  std::vector<std::pair<off_t, off_t>> ranges;
  if (error.empty()) {
    ranges = extents(fa, size);
    const auto more = extents(fb, size);
    ranges.insert(ranges.end(), more.begin(), more.end());
  }
  std::string ba, bb;
  for (const auto& r : ranges) {
    // The first difference or read error stops every later chunk, because each inner loop tests
    // error.empty(). That message is the one returned.
    for (off_t at = r.first; at < r.second && error.empty();) {
      // Reads go in chunks of at most 1 MiB. For example, a 3 MiB extent takes three reads and a
      // 64 KiB extent takes one.
      const std::size_t len = static_cast<std::size_t>(std::min<off_t>(r.second - at, 1 << 20));
      // Zero-filling the buffers before pread makes a short read past a file's end compare as
      // zeros, as the header comment promises.
      ba.assign(len, '\0');
      bb.assign(len, '\0');
      if (::pread(fa, &ba[0], len, at) < 0 || ::pread(fb, &bb[0], len, at) < 0)
        error = "cannot read at " + std::to_string(at);
      else if (ba != bb)
        error = "the disks differ within " + std::to_string(at) + "+" + std::to_string(len);
      at += static_cast<off_t>(len);
    }
  }
  if (fa >= 0)
    ::close(fa);
  if (fb >= 0)
    ::close(fb);
  return error;
}

} // namespace

// Returns an empty set when the simulator state has no array under `kind`.
std::set<std::string> Fault_Matrix_Test::ids_of(const char* kind)
{
  std::set<std::string> out;
  const json_spirit::Object state = sim_state();
  const json_spirit::Array* const list = json_spirit::object_get_array(state, kind);
  // An entry without an "id" is keyed by its whole JSON text, so it still takes part in
  // before/after comparisons.
  if (list != nullptr)
    for (const json_spirit::Value& v : *list)
      out.insert(text(v, "id").empty() ? json_spirit::write(v) : text(v, "id"));
  return out;
}

// Returns the ids of snapshots missing from `before`. With keep_normal, snapshots of type "normal"
// are left out, since a restore over a VM may keep those.
std::vector<std::string> Fault_Matrix_Test::new_snapshots_(const std::set<std::string>& before,
                                                          bool keep_normal)
{
  std::vector<std::string> out;
  const json_spirit::Object state = sim_state();
  for (const json_spirit::Value& v : state.at("snapshots").get_array())
    if (before.count(text(v, "id")) == 0 && !(keep_normal && text(v, "type") == "normal"))
      out.push_back(text(v, "id"));
  return out;
}

// Maps each scenario VM name (a cell name or a source VM) to its 1-based place in start_matrix's
// list. vm_id and vm_uuid are built from that number.
std::map<std::string, int> Fault_Matrix_Test::index_;
// Full paths of the pieces of every committed set seen so far. check_pool_ accepts exactly these
// strings, so each insert must build them as pool_dir_ + "/" + uri + "/" + path.
std::set<std::string> Fault_Matrix_Test::committed_;
// Pairs of (VM uuid, cell name) with at least one committed set, kept in order without duplicates.
// check_committed_sets_ restores them and then clears the list.
std::vector<std::pair<std::string, std::string>> Fault_Matrix_Test::set_keys_;
// Source VMs already backed up in this process, so backup_source_ runs each source's backup once.
std::set<std::string> Fault_Matrix_Test::sources_ready_;

std::string Fault_Matrix_Test::vm_id(const std::string& cell)
{
  char buf[32];
  // index_.at throws for a name that start_matrix did not list. For example, index 3 gives
  // "i-f0000003".
  std::snprintf(buf, sizeof buf, "i-f%07d", index_.at(cell));
  return buf;
}

std::string Fault_Matrix_Test::vm_uuid(const std::string& cell)
{
  char buf[48];
  // For example, index 3 gives "7a0bf000-0000-4000-8000-000000000003". This matches the uuid that
  // start_matrix wrote for that VM.
  std::snprintf(buf, sizeof buf, "7a0bf000-0000-4000-8000-%012d", index_.at(cell));
  return buf;
}

// Drops the "i-" prefix, so "i-f0000003" gives "vol-f0000003". This is the disk id that
// start_matrix gives the VM of that id.
std::string Fault_Matrix_Test::volume_of_(const std::string& id) { return "vol-" + id.substr(2); }

std::string Fault_Matrix_Test::ceph_dir() { return root_dir() + "/ceph"; }

// The VM list goes in this order: SOURCE_VM first (number 1), then each backup cell of the tables
// in table order, then SOURCE_VM_F1 if needed. A name listed twice keeps its later number. Restore
// cells get no VM here; they restore from a source VM into a new one or over it.
void Fault_Matrix_Test::start_matrix(const std::vector<const std::vector<Cell>*>& tables)
{
  // (VM name, datastore id)
  std::vector<std::pair<std::string, std::string>> vms = {{SOURCE_VM, "ds-nfs"}};
  bool ceph = false, ceph_source = false;
  // A FusionOne cell puts its disk on ds-f1 even if it is also marked dsware. Any FusionOne cell
  // turns Ceph on for the whole world.
  for (const std::vector<Cell>* t : tables)
    for (const Cell& c : *t) {
      ceph = ceph || c.fusionone;
      if (c.kind == Kind::backup)
        vms.emplace_back(c.name, c.fusionone ? "ds-f1" : c.dsware ? "ds-dsware" : "ds-nfs");
      else
        ceph_source = ceph_source || c.fusionone;
    }
  if (ceph_source)
    vms.emplace_back(SOURCE_VM_F1, "ds-f1");
  std::ostringstream vm_list;
  // VM i (counted from 0) gets 64 KiB of byte i%200+20 at offset 0 and 4 KiB of byte i%200+21 at 3
  // MiB. For example, the second VM gets 21 and 22, so disks of different VMs never compare equal
  // by chance.
  for (std::size_t i = 0; i < vms.size(); ++i) {
    index_[vms[i].first] = static_cast<int>(i + 1);
    const std::string id = vm_id(vms[i].first);
    // Two written ranges in separate 2 MiB blocks; the bytes differ from VM to VM.
    vm_list << (i > 0 ? "," : "") << R"({"id": ")" << id << R"(", "name": ")" << vms[i].first
            << R"(", "uuid": ")" << vm_uuid(vms[i].first)
            << R"(", "status": "stopped", "host": "h1", "disks": [{"id": ")" << volume_of_(id)
            << R"(", "name": "disk-)" << i + 1 << R"(", "quantityGB": 1, "datastore": ")"
            << vms[i].second
            << R"(", "sequenceNum": 1, "writes": [{"offset": 0, "length": 65536, "byte": )"
            << (i % 200) + 20 << R"(}, {"offset": 3145728, "length": 4096, "byte": )"
            << (i % 200) + 21 << "}]}]}";
  }
  // The ds-f1 datastore is written only when a cell needs Ceph, matching the flag passed to
  // start_world.
  const std::string scenario = root_dir() + "/fault_world.json";
  std::ofstream(scenario) << R"({
  "versions": [{"version": "8.0", "loginUri": "/service/session"}],
  "users": [{"name": "admin", "password": "Admin@123", "type": 2}],
  "sites": [{"id": "J0BS0001", "name": "job-site"}],
  "clusters": [{"id": "c1", "name": "cluster-1"}],
  "hosts": [{"id": "h1", "name": "cna-1", "ip": "127.0.0.1", "cluster": "c1"}],
  "storage": [{"id": "sd1", "name": "dsware-sd", "management_ip": "127.0.0.1", "hosts": ["h1"]}],
  "datastores": [
    {"id": "ds-nfs", "name": "nfs-1", "storageType": "normal", "capacityGB": 512, "freeGB": 500,
     "hosts": ["h1"]},
    {"id": "ds-dsware", "name": "dsware-1", "storageType": "DSWARE", "capacityGB": 512,
     "freeGB": 500, "hosts": ["h1"],
     "storageUnits": [{"id": "su1", "name": "dsware-pool", "sdName": "dsware-sd"}]})"
                          << (ceph ? R"(,
    {"id": "ds-f1", "name": "fusionone-1", "storageType": "FusionOneStorage", "capacityGB": 512,
     "freeGB": 500, "hosts": ["h1"]})" : "")
                          << R"(],
  "portgroups": [{"id": "pg1", "name": "managePortgroup"}],
  "vms": [)" << vm_list.str()
                          << "]}";
  start_world(scenario, ceph);
  // The Ceph suite writes its configurations, keyrings and cli.log into this folder.
  std::filesystem::create_directories(ceph_dir());
}

bool Fault_Matrix_Test::reached_(const Cell& cell)
{
  const std::string point = cell.point;
  // "cna" counts as reached once either CNA has logged any request.
  if (point == "cna")
    return world().cna(false).request_count(0) + world().cna(true).request_count(0) > 0;
  // "METHOD part": a request whose path holds part; "METHOD part$": one whose path ends so.
  const std::size_t blank = point.find(' ');
  const std::string method = point.substr(0, blank);
  // A point without a blank takes the whole text as both the method and the part.
  std::string part = point.substr(blank + 1);
  const bool at_end = !part.empty() && part.back() == '$';
  if (at_end)
    part.pop_back();
  for (const json_spirit::Value& r : world().vrm().requests()) {
    const std::string path = text(r, "path");
    // rfind is used for "$" points so that the last occurrence is the one tested against the end
    // of the path. For example, "DELETE /vms/i-f0000002$" matches a DELETE request on
    // .../vms/i-f0000002 but not on .../vms/i-f0000002/snapshots.
    const std::size_t at = at_end ? path.rfind(part) : path.find(part);
    if (text(r, "method") == method && at != std::string::npos &&
        (!at_end || at + part.size() == path.size()))
      return true;
  }
  return false;
}

void Fault_Matrix_Test::backup_source_(const std::string& source_vm)
{
  // Each restore cell calls this, but only the first call for a source VM runs a backup.
  if (sources_ready_.count(source_vm) != 0)
    return;
  const std::string source = std::string(R"({"id": ")") + SOURCE_ID +
                             R"(", "entries": [{"type": "VirtualMachine", "name": ")" + source_vm +
                             R"(", "url": ")" + url("/vms/" + vm_id(source_vm)) + R"("}]})";
  Agent_Run run({"run-job", definition(source_vm + "-backup", "backup", source, OPTIONS, 1)});
  ASSERT_EQ(run.wait(300), 0) << run.report();
  // Exactly one set is expected, so no earlier set of this VM may exist under SOURCE_ID when the
  // suite starts.
  const std::vector<FusionCompute_Backup_Set> sets = sets_of(vm_uuid(source_vm), SOURCE_ID);
  ASSERT_EQ(sets.size(), 1u);
  // The source's pieces become committed, so check_pool_ does not flag them later.
  for (const Backup_Piece& p : sets[0].pieces)
    committed_.insert(pool_dir_ + "/" + sets[0].uri + "/" + p.path);
  sources_ready_.insert(source_vm);
}

std::string Fault_Matrix_Test::disk_difference_(const std::string& original, const std::string& restored)
{
  unsigned long long size = 0, source_size = 0;
  const std::string a = volume_file(original, source_size);
  const std::string b = volume_file(restored, size);
  // Different sizes, or a size of zero (which volume_file may report for a volume it cannot find),
  // end the comparison before any bytes are read.
  if (size != source_size || size == 0)
    return "sizes " + std::to_string(source_size) + " and " + std::to_string(size);
  const auto backend = [](const std::string& volume) {
    std::string kind;
    json_spirit::object_get(world().volume_state(volume), "backend", kind);
    return kind;
  };
  // Files are compared directly only when neither volume is an RBD image. A pair with at least one
  // RBD image goes through the simulator's digests.
  if (backend(original) != "rbd" && backend(restored) != "rbd")
    return compare_disks(a, b, static_cast<off_t>(size));
  // RBD images are read inside the simulator: it digests each whole volume.
  const std::string ha = disk_digest(original), hb = disk_digest(restored);
  if (ha.empty() || hb.empty())
    return "cannot digest " + original + " or " + restored;
  return ha == hb ? std::string() : "the disks differ (digests " + ha + " and " + hb + ")";
}

std::string Fault_Matrix_Test::disk_digest(const std::string& volume)
{
  std::string digest;
  // Gives "" when the simulator cannot digest the volume. disk_difference_ treats that as an error
  // rather than as a match.
  return world().disk_digest(volume, digest) ? digest : std::string();
}

// Returns the first volume of the first VM with this name that has any volume, or "" if there is
// none.
std::string Fault_Matrix_Test::volume_of_vm_named(const std::string& name)
{
  const json_spirit::Object state = sim_state();
  for (const json_spirit::Value& v : state.at("vms").get_array())
    if (text(v, "name") == name && !v.get_obj().at("volumes").get_array().empty())
      return v.get_obj().at("volumes").get_array()[0].get_str();
  return std::string();
}

void Fault_Matrix_Test::check_pool_()
{
  std::error_code ec;
  // Directory errors end the walk without a failure being reported.
  for (auto it = std::filesystem::recursive_directory_iterator(pool_dir_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    // Matching is by exact path string against committed_, so a piece of a set never passed
    // through a committed_.insert is reported here as a stray.
    if (it->is_regular_file()) {
      EXPECT_EQ(committed_.count(it->path().string()), 1u)
          << "a file outside every committed set: " << it->path();
    }
    // Below a host's folder (the folder a backup connects to) nothing is left empty: a canceled
    // or failed image takes the folders it made with it, and the next run of a killed one's VM
    // removes them.
    if (it.depth() > 0 && it->is_directory() && std::filesystem::is_empty(it->path(), ec))
      ADD_FAILURE() << "an empty folder in the pool: " << it->path();
  }
}

// Every check below compares against values recorded before the job starts. A restore cell works
// on its source VM's id and uuid and restores either over that VM or into a new VM named
// "<cell>-vm".
void Fault_Matrix_Test::run_cell_(const Cell& cell)
{
  SCOPED_TRACE(cell.name);
  const bool backup = cell.kind == Kind::backup;
  const std::string source_vm = cell.fusionone ? SOURCE_VM_F1 : SOURCE_VM;
  const std::string vm = backup ? vm_id(cell.name) : vm_id(source_vm);
  const std::string uuid = backup ? vm_uuid(cell.name) : vm_uuid(source_vm);
  const std::string target = cell.over_original ? source_vm : std::string(cell.name) + "-vm";
  // An empty URI tells the job to create the target VM; over_original gives it the source VM's own
  // URI.
  const std::string target_uri =
      cell.over_original ? "/service/sites/" + std::string(SITE) + "/vms/" + vm : std::string();
  const std::vector<std::string> vms_before = vm_ids();
  const std::set<std::string> snapshots_before = ids_of("snapshots");
  const std::set<std::string> resources_before = ids_of("resources");
  const std::size_t sets_before = sets_of(uuid, SOURCE_ID).size();

  std::string def;
  if (backup) {
    const std::string source = std::string(R"({"id": ")") + SOURCE_ID +
                               R"(", "entries": [{"type": "VirtualMachine", "name": ")" + cell.name +
                               R"(", "url": ")" + url("/vms/" + vm) + R"("}]})";
    def = definition(cell.name, "backup", source, OPTIONS, 1);
  } else {
    const std::string source =
        std::string(R"({"id": ")") + SOURCE_ID + R"(", "entries": [{"source": {"vm_name": ")" +
        source_vm + R"(", "vm_uri": "/service/sites/)" + SITE + "/vms/" + vm +
        R"(", "vm_uuid": ")" + uuid + R"("}, "options": {"location_urn": "urn:sites:)" + SITE +
        R"(:clusters:c1", "restore_timepoint": "", "restore_vm_name": ")" + target +
        R"(", "restore_vm_uri": ")" + target_uri + R"("}}]})";
    def = definition(cell.name, "restore", source, OPTIONS, 1);
  }

  // The logs are cleared so that reached_ sees only this job's requests.
  world().vrm().clear_log();
  world().cna(false).clear_requests();
  world().cna(true).clear_requests();
  // {VM} in a fault rule becomes this cell's VM id, for example i-f0000004.
  for (const std::string& rule : cell.vrm_faults)
    ASSERT_TRUE(world().vrm().add_fault(replace_all(rule, "{VM}", vm))) << rule;
  // Each CNA fault is added to both cna(false) and cna(true), so a fault hits whichever one the
  // job uses.
  for (const std::string& fault_text : cell.cna_faults) {
    std::string why;
    const std::optional<testbed::cna::Fault> f = testbed::cna::parse_fault(fault_text, why);
    ASSERT_TRUE(f) << fault_text << ": " << why;
    world().cna(false).faults().add(*f);
    world().cna(true).faults().add(*f);
  }
  // The storage rows the servants fetch, changed for this job only.
  struct Rows_Guard {
    bool changed = false;
    ~Rows_Guard()
    {
      if (changed) {
        EXPECT_TRUE(world().backupd().write_rows(world().storage_rows())) << "cannot put the rows back";
      }
    }
  } rows_guard;
  // Each "key=value" change is applied to every storage row. For example,
  // "config_file_path={CEPH}/silent.conf" becomes <root>/ceph/silent.conf.
  if (!cell.ceph_row.empty()) {
    json_spirit::Array rows = world().storage_rows();
    ASSERT_FALSE(rows.empty()) << "no FusionOne storage row to change";
    for (json_spirit::Value& row : rows)
      for (const std::string& change : cell.ceph_row) {
        const std::size_t eq = change.find('=');
        ASSERT_NE(eq, std::string::npos) << change;
        row.get_obj()[change.substr(0, eq)] = replace_all(change.substr(eq + 1), "{CEPH}", ceph_dir());
      }
    // The guard is armed before the write, so a write that fails partway is still put back.
    rows_guard.changed = true;
    ASSERT_TRUE(world().backupd().write_rows(rows));
  }

  const auto started = std::chrono::steady_clock::now();
  Agent_Run run({"run-job", def}, cell.env);
  if (cell.act != Act::none) {
    bool reached = false;
    // 4800 polls of 25 ms give two minutes. If the point is never reached, the cell still kills or
    // cancels after recording the failure.
    for (int i = 0; i < 4800 && !reached; ++i) {  // 2 min: a hang guard only
      reached = reached_(cell);
      if (!reached)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(reached) << "hang: the job never reached " << cell.point << "\n" << run.report();
    if (cell.act == Act::kill_servant) {
      // SIGKILL goes to each live servant, while the agent process keeps running and must report
      // the loss.
      const std::vector<pid_t> servants = live_servants();
      EXPECT_FALSE(servants.empty()) << "no servant to kill";
      for (const pid_t pid : servants)
        ::kill(pid, SIGKILL);
    } else if (cell.act == Act::kill_host) {
      ::kill(run.pid(), SIGKILL);
    } else {
      Agent_Run cancel({"cancel-job", cell.name});
      EXPECT_EQ(cancel.wait(60), 0) << cancel.report();
    }
  }
  // -1 means the job was still running after 300 s. The faults are cleared before any ASSERT below
  // can return, so the next cell starts without them.
  const int rc = run.wait(300);
  world().vrm().control("DELETE", "faults");
  world().cna(false).faults().clear();
  world().cna(true).faults().clear();
  // A killed host leaves no summary to check, so the cell goes straight to rerun_ once its
  // servants are gone; 1200 polls of 25 ms give 30 s.
  if (cell.act == Act::kill_host) {
    // Its servants die with it (they asked for SIGKILL when the host goes).
    for (int i = 0; i < 1200 && !live_servants().empty(); ++i)  // 30 s: a hang guard only
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(live_servants().empty()) << "a servant outlived its killed host";
    std::cout << "[ cell     ] " << cell.name << ": host killed" << std::endl;
    rerun_(cell, def, snapshots_before, resources_before, vms_before);
    return;
  }
  ASSERT_NE(rc, -1) << "hang: the job did not end\n" << run.report();

  const json_spirit::Value summary = run.summary();
  const std::string outcome = text(summary, "outcome");
  // The exit code and the summary must agree: 0 exactly when the outcome is "succeeded".
  EXPECT_EQ(rc == 0, outcome == "succeeded") << "exit code " << rc << ", outcome " << outcome;
  if (cell.expect == Expect::fails) {
    EXPECT_NE(outcome, "succeeded") << run.report();
  } else if (cell.expect == Expect::succeeds) {
    EXPECT_EQ(outcome, "succeeded") << run.report();
  }
  // A cancel can arrive after the job's last step, so "succeeded" is accepted alongside
  // "canceled".
  if (cell.act == Act::cancel) {
    EXPECT_TRUE(outcome == "canceled" || outcome == "succeeded") << outcome;
  }
  const bool ok = outcome == "succeeded";
  // Only a non-empty failure_log is searched for, and only in the job's stderr.
  if (!ok && *cell.failure_log != '\0') {
    EXPECT_NE(run.err().find(cell.failure_log), std::string::npos)
        << "the job failed, but not for \"" << cell.failure_log << "\":\n" << run.report();
  }
  // A servant killed during a restore over the original VM must have its partial writes named both
  // in the message and in the alerts.
  if (!ok && cell.over_original && cell.act == Act::kill_servant) {
    // Nobody knows how far a servant that died wrote the VM: the job says so, and names the
    // snapshot to bring the VM back from.
    const std::string message = text(summary, "message");
    const std::string alerts = json_spirit::write(summary.get_obj().at("alerts"));
    for (const char* said : {"may have been partly written", ") taken before the restore"}) {
      EXPECT_NE(message.find(said), std::string::npos) << said << "\n" << run.report();
      EXPECT_NE(alerts.find(said), std::string::npos) << said << "\n" << alerts;
    }
  }
  if (!ok && cell.over_original && cell.act == Act::cancel) {
    // A cancel that stopped the restore while it wrote leaves the VM for the user to revert: its
    // one alert says so and names the snapshot, though the job ends canceled.
    EXPECT_EQ(outcome, "canceled") << run.report();
    const json_spirit::Array& alerts = summary.get_obj().at("alerts").get_array();
    const std::string all = json_spirit::write(json_spirit::Value(alerts));
    EXPECT_EQ(alerts.size(), 1u) << all;
    // The cancel is the reason, not what the cut-short reads and writes logged.
    for (const char* said : {"was canceled while it wrote the VM's disks", "partly written",
                             ") taken before the restore"}) {
      EXPECT_NE(all.find(said), std::string::npos) << said << "\n" << run.report();
    }
  }
  // For the reader of the log (not checked): what the cell did and how long its job ran.
  std::cout << "[ cell     ] " << cell.name << ": " << outcome << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                      started).count()
            << " ms" << std::endl;

  const std::map<std::string, json_spirit::Object> h = histories(summary);
  // The VM counts as ok only if the summary has a history for this uuid with a "succeed" field set
  // to true.
  const bool vm_ok = h.count(uuid) != 0 && json_spirit::object_get_value(h.at(uuid), "succeed") != nullptr &&
                     h.at(uuid).at("succeed").get_bool();
  EXPECT_EQ(vm_ok, ok) << "the VM's history and the job's outcome disagree";
  if (backup) {
    const std::vector<FusionCompute_Backup_Set> sets = sets_of(uuid, SOURCE_ID);
    if (ok) {
      EXPECT_EQ(sets.size(), sets_before + 1) << "a backup that succeeded without its set";
    }
    // The pair is recorded once even if several cells or reruns commit sets for it, so the final
    // check restores it only once.
    if (sets.size() > sets_before && set_keys_.end() == std::find(set_keys_.begin(), set_keys_.end(),
                                                                 std::make_pair(uuid, std::string(cell.name))))
      set_keys_.emplace_back(uuid, cell.name);
    // Every stored image holds the disk's bytes (the VM is not written after its backup).
    for (const FusionCompute_Backup_Set& set : sets) {
      // Pieces of failed or earlier sets returned by sets_of are committed as well; only files
      // outside every listed set count as strays.
      for (const Backup_Piece& p : set.pieces)
        committed_.insert(pool_dir_ + "/" + set.uri + "/" + p.path);
    }
  } else if (cell.over_original) {
    EXPECT_EQ(vm_ids(), vms_before) << "a restore over a VM changed the VMs";
  } else {
    // A failed restore into a new VM must leave no VM behind, so the count rises by one only on
    // success.
    const std::vector<std::string> vms_after = vm_ids();
    EXPECT_EQ(vms_after.size(), vms_before.size() + (ok ? 1 : 0))
        << (ok ? "" : "a failed restore left its created VM");
    const json_spirit::Object state = sim_state();
    std::string made;
    for (const json_spirit::Value& v : state.at("vms").get_array())
      if (text(v, "name") == target && !v.get_obj().at("volumes").get_array().empty())
        made = v.get_obj().at("volumes").get_array()[0].get_str();
    EXPECT_EQ(!made.empty(), ok);
    if (!made.empty()) {
      // The new VM's disk must match the source VM's volume byte for byte, or by digest for RBD
      // images.
      EXPECT_EQ(disk_difference_(volume_of_(vm), made), "");
    }
  }
  // What an earlier cell left is reported there, not again here. What a killed servant made is
  // removed by the next run of its VM: the rerun below.
  if (cell.act != Act::kill_servant) {
    // A restore over the original keeps its "normal" safety snapshot, so those are not reported
    // there.
    for (const std::string& id : new_snapshots_(snapshots_before, cell.over_original))
      ADD_FAILURE() << "a snapshot was left: " << id << "\n" << run.report();
    for (const std::string& id : ids_of("resources"))
      EXPECT_EQ(resources_before.count(id), 1u) << "a backup resource was left: " << id << "\n" << run.report();
  }
  if (backup) {
    EXPECT_EQ(vm_ids(), vms_before) << "a backup changed the VMs";
  }
  EXPECT_TRUE(live_servants().empty()) << "a servant outlived its job";
  // For killed servants, leftovers and the pool are checked after rerun_, since the rerun of the
  // same VM is what removes them.
  if (cell.act == Act::kill_servant) {
    rerun_(cell, def, snapshots_before, resources_before, vms_before);
    return;
  }
  // Only cells that were not killed reach this check; killed ones run it inside rerun_.
  check_pool_();
}

// Runs the same job definition again after a kill and checks that it succeeds and that the run
// removes everything the killed one left. The comparison is against the values recorded before the
// killed run.
void Fault_Matrix_Test::rerun_(const Cell& cell, const std::string& def,
                               const std::set<std::string>& snapshots_before,
                               const std::set<std::string>& resources_before,
                               const std::vector<std::string>& vms_before)
{
  const bool backup = cell.kind == Kind::backup;
  const std::string source_vm = cell.fusionone ? SOURCE_VM_F1 : SOURCE_VM;
  const std::string uuid = backup ? vm_uuid(cell.name) : vm_uuid(source_vm);
  // A rerun never restores over the original here, so the target is always the "<cell>-vm" name,
  // which is only used when over_original is false.
  const std::string target = std::string(cell.name) + "-vm";
  const std::size_t sets_before = sets_of(uuid, SOURCE_ID).size();

  // A VM that the killed host made for a restore is never deleted by a later run: the rerun makes
  // no second VM of its name, and says so, until the user deletes it.
  std::vector<std::string> halves;
  // Only a killed host's restore into a new VM can leave such a VM; every VM with the target name
  // is collected, with or without volumes.
  if (!backup && !cell.over_original && cell.act == Act::kill_host) {
    const json_spirit::Object state = sim_state();
    for (const json_spirit::Value& v : state.at("vms").get_array())
      if (text(v, "name") == target)
        halves.push_back(text(v, "uri"));
  }
  if (!halves.empty()) {
    // With the half-made VM present, the same job must exit with 1, give the message naming the
    // job and create no second VM of that name. Only then are the VMs deleted and the real rerun
    // started.
    Agent_Run blocked({"run-job", def});
    ASSERT_EQ(blocked.wait(300), 1) << "the same job beside the half-made VM\n" << blocked.report();
    EXPECT_NE(blocked.err().find("was left half-made by a restore of job " + std::string(cell.name)),
              std::string::npos) << blocked.report();
    std::size_t named = 0;
    const json_spirit::Object state = sim_state();
    for (const json_spirit::Value& v : state.at("vms").get_array())
      named += text(v, "name") == target ? 1 : 0;
    EXPECT_EQ(named, halves.size()) << "a second VM of the name " << target;
    std::cout << "[ cell     ] " << cell.name << ": the same job again made no second VM" << std::endl;
    for (const std::string& uri : halves)
      delete_vm_by_hand(uri);
  }

  Agent_Run again({"run-job", def});
  ASSERT_EQ(again.wait(300), 0) << "the same job after the kill\n" << again.report();
  std::cout << "[ cell     ] " << cell.name << ": the same job again succeeded" << std::endl;

  for (const std::string& id : new_snapshots_(snapshots_before, cell.over_original))
    ADD_FAILURE() << "a snapshot was left: " << id << "\n" << again.report();
  for (const std::string& id : ids_of("resources"))
    EXPECT_EQ(resources_before.count(id), 1u) << "a backup resource was left: " << id << "\n" << again.report();
  EXPECT_TRUE(live_servants().empty()) << "a servant outlived its job";
  if (backup) {
    EXPECT_EQ(vm_ids(), vms_before) << "a backup changed the VMs";
    const std::vector<FusionCompute_Backup_Set> sets = sets_of(uuid, SOURCE_ID);
    // The rerun must add exactly one set to the count recorded at the start of rerun_.
    EXPECT_EQ(sets.size(), sets_before + 1) << "the rerun committed no set";
    for (const FusionCompute_Backup_Set& set : sets)
      for (const Backup_Piece& p : set.pieces)
        committed_.insert(pool_dir_ + "/" + set.uri + "/" + p.path);
    if (set_keys_.end() == std::find(set_keys_.begin(), set_keys_.end(),
                                     std::make_pair(uuid, std::string(cell.name))))
      set_keys_.emplace_back(uuid, cell.name);
  } else if (cell.over_original) {
    EXPECT_EQ(vm_ids(), vms_before) << "a restore over a VM changed the VMs";
  } else {
    // One VM of the name: the rerun's, made once the user deleted the killed run's.
    const json_spirit::Object state = sim_state();
    std::vector<std::string> made;
    for (const json_spirit::Value& v : state.at("vms").get_array())
      if (text(v, "name") == target && !v.get_obj().at("volumes").get_array().empty())
        made.push_back(v.get_obj().at("volumes").get_array()[0].get_str());
    // Exactly one VM more than before the killed run: the half-made one, if there was one, was
    // deleted above.
    EXPECT_EQ(vm_ids().size(), vms_before.size() + 1);
    ASSERT_EQ(made.size(), 1u) << "VMs named " << target;
    EXPECT_EQ(disk_difference_(volume_of_(vm_id(source_vm)), made[0]), "");
  }
  // Nothing of the killed run is left in the pool: no image or temporary file that no committed
  // set names, no folder it made.
  check_pool_();
}

// Restores each (uuid, cell name) in set_keys_ in a single restore job, each into a new VM
// "<name>-check", and compares each restored disk with its source volume.
void Fault_Matrix_Test::check_committed_sets_(const std::vector<Cell>&)
{
  if (set_keys_.empty())
    return;
  // One restore job brings every committed set back as a new VM.
  std::string entries;
  for (const auto& key : set_keys_) {
    const std::string& name = key.second;
    entries += std::string(entries.empty() ? "" : ",") + R"({"source": {"vm_name": ")" + name +
               R"(", "vm_uri": "/service/sites/)" + SITE + "/vms/" + vm_id(name) +
               R"(", "vm_uuid": ")" + key.first + R"("}, "options": {"location_urn": "urn:sites:)" +
               SITE + R"(:clusters:c1", "restore_timepoint": "", "restore_vm_name": ")" + name +
               R"(-check", "restore_vm_uri": ""}})";
  }
  const std::string source = std::string(R"({"id": ")") + SOURCE_ID + R"(", "entries": [)" + entries + "]}";
  // The counter gives each call its own job name (check-restore-1, check-restore-2, ...) when
  // several tables run in one process.
  static int n = 0;
  Agent_Run run({"run-job", definition("check-restore-" + std::to_string(++n), "restore", source,
                                       OPTIONS, 1)});
  // The restore of all sets together gets 600 s, twice a cell's limit.
  ASSERT_EQ(run.wait(600), 0) << run.report();
  const json_spirit::Object state = sim_state();
  for (const auto& key : set_keys_) {
    const std::string& name = key.second;
    SCOPED_TRACE(name);
    std::string made;
    for (const json_spirit::Value& v : state.at("vms").get_array())
      if (text(v, "name") == name + "-check")
        made = v.get_obj().at("volumes").get_array().at(0).get_str();
    ASSERT_FALSE(made.empty()) << "no restored VM";
    EXPECT_EQ(disk_difference_(volume_of_(vm_id(name)), made), "");
  }
  EXPECT_TRUE(live_servants().empty());
  // Clearing the list keeps the next table from restoring these sets again.
  set_keys_.clear();
}

void Fault_Matrix_Test::run_table(const std::vector<Cell>& cells)
{
  // Every source backup finishes before the first cell, so restore cells find their sets and the
  // backups' pieces are already committed.
  for (const Cell& c : cells)
    if (c.kind == Kind::restore) {
      backup_source_(c.fusionone ? SOURCE_VM_F1 : SOURCE_VM);
      // An ASSERT inside backup_source_ only returns from that call, so the fatal failure is
      // checked here before the cells run.
      ASSERT_FALSE(HasFatalFailure());
    }
  for (const Cell& c : cells) {
    run_cell_(c);
  }
  check_committed_sets_(cells);
}

// Runs jobs on the same VM at the same time and checks that they either both run or that one fails
// with "VM is busy with job", and that no set holds a half-restored disk.
void Fault_Matrix_Test::run_two_jobs_on_one_vm(const std::string& cell)
{
  const std::string vm = vm_id(cell);
  const std::string uuid = vm_uuid(cell);
  const std::string volume = volume_of_(vm);
  const auto backup_def = [&](const std::string& name) {
    const std::string source = std::string(R"({"id": ")") + SOURCE_ID +
                               R"(", "entries": [{"type": "VirtualMachine", "name": ")" + cell +
                               R"(", "url": ")" + url("/vms/" + vm) + R"("}]})";
    return definition(name, "backup", source, OPTIONS, 1);
  };
  const auto restore_def = [&](const std::string& name, const std::string& target_uri,
                               const std::string& target_name, const std::string& timepoint) {
    const std::string source =
        std::string(R"({"id": ")") + SOURCE_ID + R"(", "entries": [{"source": {"vm_name": ")" +
        cell + R"(", "vm_uri": "/service/sites/)" + SITE + "/vms/" + vm + R"(", "vm_uuid": ")" +
        uuid + R"("}, "options": {"location_urn": "urn:sites:)" + SITE +
        R"(:clusters:c1", "restore_timepoint": ")" + timepoint + R"(", "restore_vm_name": ")" +
        target_name + R"(", "restore_vm_uri": ")" + target_uri + R"("}}]})";
    return definition(name, "restore", source, OPTIONS, 1);
  };
  const auto digest = [](const std::string& vol) { return disk_digest(vol); };
  // A job that did not run must say why.
  const auto ran_or_busy = [](Agent_Run& r, int rc) {
    if (rc != 0) {
      EXPECT_NE(r.err().find("VM is busy with job"), std::string::npos)
          << "a job failed, but not because the VM was busy:\n" << r.report();
    }
  };
  const std::set<std::string> snapshots_before = ids_of("snapshots");

  // Two backups.
  std::size_t sets_before = sets_of(uuid, SOURCE_ID).size();
  {
    Agent_Run a({"run-job", backup_def(cell + "-a")});
    Agent_Run b({"run-job", backup_def(cell + "-b")});
    // Both agents are already running, so waiting for a first does not put them in order.
    const int ra = a.wait(300), rb = b.wait(300);
    ASSERT_NE(ra, -1) << a.report();
    ASSERT_NE(rb, -1) << b.report();
    EXPECT_TRUE(ra == 0 || rb == 0) << a.err() << b.report();
    ran_or_busy(a, ra);
    ran_or_busy(b, rb);
    // Each bool adds 1 or 0, so the set count rises by the number of backups that succeeded.
    EXPECT_EQ(sets_of(uuid, SOURCE_ID).size(), sets_before + (ra == 0) + (rb == 0));
    std::cout << "[ cell     ] " << cell << ": two backups together: exit codes " << ra << ", " << rb
              << (a.err().find("is busy with job") != std::string::npos ||
                          b.err().find("is busy with job") != std::string::npos
                      ? " (one waited for the other)" : "")
              << std::endl;
  }

  // The disk is written; then a restore of the last set over the VM and a backup together.
  const std::string at_set = digest(volume);
  // 64 KiB of a single byte at 5 MiB (5242880) changes the disk away from the backed-up state,
  // checked by the differing digests below.
  ASSERT_TRUE(world().write_disk(volume, 5 << 20, std::string(64 << 10, '\x5a')));
  const std::string written = digest(volume);
  ASSERT_NE(at_set, written);
  const std::vector<FusionCompute_Backup_Set> before = sets_of(uuid, SOURCE_ID);
  sets_before = before.size();
  ASSERT_FALSE(before.empty());
  // The restore's point is the last set so far, whichever job runs first: the backup started
  // with it ends in a later second.
  const std::uint32_t last_end = before.back().end_time;
  // Waiting until the clock is past the last set's end second keeps the concurrent backup's set
  // from ending in that same second, so the timepoint names only the earlier set. 400 polls of 10
  // ms give 4 s.
  for (int i = 0; i < 400 && static_cast<std::uint32_t>(std::time(nullptr)) <= last_end; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // 4 s: a hang guard only
  int restored_rc = -1, backed_rc = -1;
  {
    Agent_Run r({"run-job", restore_def(cell + "-over", "/service/sites/" + std::string(SITE) +
                                                           "/vms/" + vm, cell,
                                        std::to_string(last_end))});
    Agent_Run b({"run-job", backup_def(cell + "-c")});
    restored_rc = r.wait(300);
    backed_rc = b.wait(300);
    ASSERT_NE(restored_rc, -1) << r.report();
    ASSERT_NE(backed_rc, -1) << b.report();
    EXPECT_TRUE(restored_rc == 0 || backed_rc == 0) << r.err() << b.report();
    ran_or_busy(r, restored_rc);
    ran_or_busy(b, backed_rc);
    std::cout << "[ cell     ] " << cell << ": a restore over the VM and a backup together: exit codes "
              << restored_rc << ", " << backed_rc
              << (r.err().find("is busy with job") != std::string::npos
                      ? " (the restore waited)"
                      : b.err().find("is busy with job") != std::string::npos ? " (the backup waited)" : "")
              << std::endl;
  }
  // The disk goes back to the set's state only if the restore ran; a backup alone never writes it.
  EXPECT_EQ(digest(volume), restored_rc == 0 ? at_set : written) << "the restore over the VM";
  if (backed_rc == 0) {
    ASSERT_EQ(sets_of(uuid, SOURCE_ID).size(), sets_before + 1);
    // The new set is restored to a new VM. Its disk must be one whole state, before or after the
    // restore, never a mix.
    Agent_Run check({"run-job", restore_def(cell + "-check", "", cell + "-together", "")});
    ASSERT_EQ(check.wait(300), 0) << check.report();
    std::string made;
    const json_spirit::Object vms = sim_state();
    for (const json_spirit::Value& v : vms.at("vms").get_array())
      if (text(v, "name") == cell + "-together")
        made = v.get_obj().at("volumes").get_array().at(0).get_str();
    ASSERT_FALSE(made.empty());
    const std::string got = digest(made);
    EXPECT_TRUE(got == at_set || got == written) << "the backup holds a half-restored VM";
  }
  // Only the restores' safety snapshots (type "normal") may stay.
  const json_spirit::Object state = sim_state();
  // Any new snapshot other than a restore's "normal" safety snapshot counts as left behind.
  for (const json_spirit::Value& s : state.at("snapshots").get_array())
    if (snapshots_before.count(text(s, "id")) == 0) {
      EXPECT_EQ(text(s, "type"), "normal") << "a snapshot was left: " << text(s, "name");
    }
  // All of this VM's sets are committed before check_pool_, so only stray files fail it.
  for (const FusionCompute_Backup_Set& set : sets_of(uuid, SOURCE_ID))
    for (const Backup_Piece& p : set.pieces)
      committed_.insert(pool_dir_ + "/" + set.uri + "/" + p.path);
  EXPECT_TRUE(live_servants().empty());
  check_pool_();
}

} // namespace faults_test
