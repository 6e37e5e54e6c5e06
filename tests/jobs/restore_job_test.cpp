// Restore jobs through the agent host and real servant processes against the test world, after
// a backup job: a new VM made after the backed-up one, the running original overwritten (stopped,
// safety snapshot), an entry without a backup; refused targets; a cancel during VM creation.
#include "restore_fixture.h"
#include "user_vrm.h"

#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "backup/fusioncompute/agent/common/vrm_task.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <thread>

namespace jobs_test {
namespace {

// The run records of these VMs, sorted.
std::vector<std::string> run_records(std::initializer_list<const char*> vm_uuids)
{
  std::vector<std::string> out;
  for (const char* uuid : vm_uuids) {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(
             fusioncompute::vm_state_folder(uuid, false) + "/runs", ec))
      out.push_back(f.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Restore_Job_Test, a_new_vm_an_overwritten_original_and_an_entry_without_backup)
{
  const std::map<std::string, std::string> beta_snap = snapshot_hashes(BETA);
  const std::map<std::string, std::string> alpha_snap = snapshot_hashes(ALPHA);
  // The original changes after its backup: the restore must bring the backed-up bytes back.
  ASSERT_TRUE(world().write_disk("vol-a-nfs", 0, std::string(4096, '\x7e')));
  ASSERT_TRUE(world().write_disk("vol-a-nfs2", 5 << 20, std::string(4096, '\x7f')));
  const std::size_t snapshots_before = sim_state().at("snapshots").get_array().size();

  const std::string nics = R"(, "network_adapters": [{"name": "nic-copy", "original_name": "nic-1",
      "port_group_urn": "urn:sites:)" + std::string(SITE) + R"(:portgroups:pg1"}])";
  const std::string source = restore_source(
      entry("vm-beta", "i-00000002", BETA, "beta-copy", "", nics) + "," +
      entry("vm-alpha", "i-00000001", ALPHA, "vm-alpha", "/service/sites/J0BS0001/vms/i-00000001") +
      "," + entry("vm-gamma", "i-00000003", GAMMA, "gamma-copy", ""));
  Agent_Run run({"run-job", definition("restore-three", "restore", source,
                                       R"({"snapshot_before_overwrite": true})")});
  // The entry without a backup is work not done: the job fails, though both other VMs are
  // restored.
  ASSERT_EQ(run.wait(), 1) << run.report();
  const json_spirit::Value summary = run.summary();
  EXPECT_EQ(text(summary, "outcome"), "failed");
  EXPECT_NE(run.err().find("FusionCompute VM restore result (succeeded/total): 2/3."),
            std::string::npos)
      << run.report();

  // The new VM: the backed-up VM's disk and its mapped NIC, the snapshot's bytes.
  const json_spirit::Object copy = vm_named("beta-copy");
  ASSERT_FALSE(copy.empty()) << "no VM beta-copy";
  ASSERT_EQ(copy.at("volumes").get_array().size(), 1u);
  ASSERT_EQ(copy.at("nics").get_array().size(), 1u);
  EXPECT_EQ(text(copy.at("nics").get_array()[0], "name"), "nic-copy");
  EXPECT_EQ(disk_hashes(copy), std::vector<std::string>{beta_snap.at("vol-b-nfs")});

  // The original: stopped by force, a safety snapshot taken, its disks as backed up.
  const json_spirit::Object alpha = vm_named("vm-alpha");
  EXPECT_EQ(text(json_spirit::Value(alpha), "status"), "stopped");
  EXPECT_EQ(sim_state().at("snapshots").get_array().size(), snapshots_before + 1)
      << "the snapshot before overwriting";
  std::vector<std::string> want;
  for (const json_spirit::Value& id : alpha.at("volumes").get_array())
    want.push_back(alpha_snap.at(id.get_str()));
  EXPECT_EQ(disk_hashes(alpha), want);

  // The entry without a backup: its alert, and no VM made for it.
  bool alert = false;
  for (const json_spirit::Value& a : summary.get_obj().at("alerts").get_array())
    if (a.get_obj().at("code").get_int64() == 7 &&
        json_spirit::write(a.get_obj().at("params")).find("gamma-copy") != std::string::npos)
      alert = true;
  EXPECT_TRUE(alert) << run.out();
  EXPECT_TRUE(vm_named("gamma-copy").empty());

  const std::map<std::string, json_spirit::Object> h = histories(summary);
  ASSERT_EQ(h.size(), 2u);
  for (const char* uuid : {ALPHA, BETA}) {
    ASSERT_EQ(h.count(uuid), 1u);
    EXPECT_TRUE(h.at(uuid).at("succeed").get_bool());
  }
  EXPECT_EQ(summary.get_obj().at("result").get_obj().at("restore_paths").get_array().size(), 3u);
  EXPECT_TRUE(live_servants().empty());
}

// An entry whose new VM VRM does not make is skipped with its alert, and fails the job; the
// other entry is restored.
TEST_F(Restore_Job_Test, an_entry_whose_vm_cannot_be_made_fails_the_job)
{
  const std::map<std::string, std::string> alpha_snap = snapshot_hashes(ALPHA);
  ASSERT_TRUE(world().vrm().add_fault(
      R"({"action": "task", "method": "POST", "path": "/service/sites/J0BS0001/vms$",
          "states": ["running", "FAILED"], "reason": "injected"})"));
  const std::vector<std::string> before = vm_ids();
  const std::string source = restore_source(
      entry("vm-beta", "i-00000002", BETA, "beta-unmade", "") + "," +
      entry("vm-alpha", "i-00000001", ALPHA, "alpha-made", ""));
  Agent_Run run({"run-job", definition("restore-unmade", "restore", source, "{}")});
  ASSERT_EQ(run.wait(), 1) << run.report();
  const json_spirit::Value summary = run.summary();
  EXPECT_EQ(text(summary, "outcome"), "failed");
  EXPECT_NE(run.err().find("FusionCompute VM restore result (succeeded/total): 1/2."),
            std::string::npos)
      << run.report();
  EXPECT_NE(run.err().find("Failed to create VM[beta-unmade], skipping restore."),
            std::string::npos)
      << run.report();
  bool alert = false;
  for (const json_spirit::Value& a : summary.get_obj().at("alerts").get_array())
    if (json_spirit::write(a.get_obj().at("params")).find("beta-unmade") != std::string::npos)
      alert = true;
  EXPECT_TRUE(alert) << run.out();

  EXPECT_TRUE(vm_named("beta-unmade").empty()) << "the VM that failed to be made was left";
  const json_spirit::Object made = vm_named("alpha-made");
  ASSERT_FALSE(made.empty()) << "no VM alpha-made";
  std::vector<std::string> want;
  for (const FusionCompute_Backup_Set::Volume& vol : sets_.at(ALPHA).volumes)
    want.push_back(alpha_snap.at(last_segment(vol.urn)));
  std::vector<std::string> got = disk_hashes(made);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(vm_ids().size(), before.size() + 1);
  EXPECT_TRUE(live_servants().empty());
}

TEST_F(Restore_Job_Test, refused_targets_touch_nothing)
{
  struct Case {
    const char* name;
    std::string entries;
  } cases[] = {
      {"two entries to one VM",
       entry("vm-alpha", "i-00000001", ALPHA, "vm-beta", "/service/sites/J0BS0001/vms/i-00000002") +
           "," +
           entry("vm-beta", "i-00000002", BETA, "vm-beta", "/service/sites/J0BS0001/vms/i-00000002")},
      {"not a VM URI", entry("vm-beta", "i-00000002", BETA, "x", "/service/sites/J0BS0001/hosts/h1")},
      {"another site", entry("vm-beta", "i-00000002", BETA, "x", "/service/sites/OTHER001/vms/i-00000002")},
      {"a path that climbs",
       entry("vm-beta", "i-00000002", BETA, "x", "/service/sites/J0BS0001/vms/../vms/i-00000002")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world().vrm().clear_log();
    const std::string vms_before = json_spirit::write(sim_state().at("vms"));
    const std::size_t snapshots_before = sim_state().at("snapshots").get_array().size();
    Agent_Run run({"run-job", definition("restore-refused-" + std::to_string(++n), "restore",
                                         restore_source(c.entries), "{}")});
    ASSERT_EQ(run.wait(), 1) << run.report();
    EXPECT_EQ(text(run.summary(), "outcome"), "failed");
    EXPECT_NE(run.err().find("the job is refused"), std::string::npos) << run.report();
    EXPECT_EQ(json_spirit::write(sim_state().at("vms")), vms_before) << "a VM changed";
    EXPECT_EQ(sim_state().at("snapshots").get_array().size(), snapshots_before);
    // Nothing but reading, after the login.
    for (const json_spirit::Value& r : world().vrm().requests())
      if (text(r, "path") != "/service/session") {
        EXPECT_EQ(text(r, "method"), "GET") << json_spirit::write(r);
      }
  }
}

TEST_F(Restore_Job_Test, a_cancel_during_vm_creation_leaves_no_created_vm)
{
  // VRM's creation task runs for a long time: the job is canceled while it waits for it.
  ASSERT_TRUE(world().vrm().add_fault(
      R"({"action": "task", "method": "POST", "path": "/service/sites/J0BS0001/vms$",
          "states": ["running", "running", "running", "running", "running", "running", "success"]})"));
  const std::vector<std::string> before = vm_ids();
  const std::string source = restore_source(
      entry("vm-beta", "i-00000002", BETA, "beta-canceled", "") + "," +
      entry("vm-alpha", "i-00000001", ALPHA, "alpha-canceled", ""));
  Agent_Run run({"run-job", definition("restore-cancel", "restore", source, "{}")});
  bool creating = false;
  for (int i = 0; i < 1200 && !creating; ++i) {
    for (const json_spirit::Value& r : world().vrm().requests())
      if (text(r, "method") == "POST" && text(r, "path") == "/service/sites/J0BS0001/vms")
        creating = true;
    if (!creating)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(creating) << "hang: no VM creation\n" << run.report();
  Agent_Run cancel({"cancel-job", "restore-cancel"});
  ASSERT_EQ(cancel.wait(60), 0) << cancel.report();
  ASSERT_EQ(run.wait(), 1) << run.report();
  EXPECT_EQ(text(run.summary(), "outcome"), "canceled");
  EXPECT_EQ(vm_ids(), before) << "a created VM was left behind";
  EXPECT_TRUE(vm_named("alpha-canceled").empty()) << "a VM was created after the cancel";
  EXPECT_TRUE(live_servants().empty());
}

// A state disk with no room left: a backup or a restore of a new job fails with the reason
// (exit 1, never a signal) before it asks VRM to make anything. On a real full file system (a
// tmpfs in a mount namespace of the run's own, where this host may mount) and through the
// test seam that refuses the room (always), for the job's activity and, past it, the VMs'
// progress records.
TEST_F(Restore_Job_Test, a_full_state_disk_fails_the_job_with_its_reason)
{
  const std::string state = root_dir() + "/var/opt/varnel/orbane3/agent";
  // "$0" and "$@": agent_host's command line, run on a state folder of 1 MiB filled to the last
  // block, in a namespace that goes with the run.
  const std::vector<std::string> full_tmpfs = {
      "/usr/bin/unshare", "-m", "/bin/sh", "-c",
      "mount -t tmpfs -o size=1m tmpfs '" + state + "' || exit 99; "
      "dd if=/dev/zero of='" + state + "/fill' bs=4k 2>/dev/null; exec \"$0\" \"$@\""};
  const bool can_mount =
      std::system(("/usr/bin/unshare -m /bin/sh -c \"mount -t tmpfs -o size=64k tmpfs '" + state +
                   "'\" >/dev/null 2>&1").c_str()) == 0;
  const std::string backup_source = R"({"id": "res-full", "entries": [
      {"type": "VirtualMachine", "name": "vm-alpha", "url": ")" + url("/vms/i-00000001") + R"("}]})";
  const std::string restore = restore_source(entry("vm-beta", "i-00000002", BETA, "beta-no-room", ""));
  struct Case {
    const char* what;
    const char* type;
    std::string source;
    bool tmpfs;         // else the seam
    const char* fault;  // the seam's rule
    bool alert;         // the VM's alert says why
  } cases[] = {
      {"backup, full tmpfs", "backup", backup_source, true, "", false},
      {"restore, full tmpfs", "restore", restore, true, "", false},
      {"backup, no room for the activity", "backup", backup_source, false, "allocate=ENOSPC,count=0", false},
      {"restore, no room for the activity", "restore", restore, false, "allocate=ENOSPC,count=0", false},
      {"backup, no room for the VMs' progress records", "backup", backup_source, false,
       "allocate=ENOSPC,after=1,count=0", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.tmpfs && !can_mount) {
      std::cout << "[ SKIPPED  ] " << c.what << ": this host cannot mount a tmpfs in a namespace\n";
      continue;
    }
    const std::vector<std::string> records = run_records({ALPHA, BETA});
    const std::size_t vms = vm_ids().size();
    world().vrm().clear_log();
    Agent_Run run({"run-job", definition("full-disk-" + std::to_string(++n), c.type, c.source, "{}")},
                  c.tmpfs ? std::vector<std::string>{} : std::vector<std::string>{std::string("FC_TEST_STATE_FAULT=") + c.fault},
                  c.tmpfs ? full_tmpfs : std::vector<std::string>{});
    ASSERT_EQ(run.wait(), 1) << "not a failure of its own (a signal, or the mount)\n" << run.report();
    const json_spirit::Value summary = run.summary();
    EXPECT_EQ(text(summary, "outcome"), "failed");
    EXPECT_NE(text(summary, "message").find("No space left on device"), std::string::npos)
        << json_spirit::write(summary);
    const json_spirit::Array* const alerts =
        summary.type() == json_spirit::obj_type ? json_spirit::object_get_array(summary.get_obj(), "alerts") : nullptr;
    ASSERT_NE(alerts, nullptr);
    if (c.alert) {
      ASSERT_EQ(alerts->size(), 1u) << json_spirit::write(summary);
      EXPECT_NE(json_spirit::write(alerts->front()).find("vm-alpha"), std::string::npos);
      EXPECT_NE(json_spirit::write(alerts->front()).find("No space left on device"), std::string::npos);
    }
    // Nothing asked of VRM but to read (and the session), nothing made, nothing recorded.
    for (const json_spirit::Value& r : world().vrm().requests())
      if (text(r, "method") != "GET")
        EXPECT_EQ(text(r, "path").rfind("/service/session", 0), 0u)
            << text(r, "method") << " " << text(r, "path");
    EXPECT_EQ(vm_ids().size(), vms);
    EXPECT_EQ(run_records({ALPHA, BETA}), records);
    EXPECT_TRUE(live_servants().empty());
  }
}

#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitizer_build = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool thread_sanitizer_build = true;
#else
constexpr bool thread_sanitizer_build = false;
#endif
#else
constexpr bool thread_sanitizer_build = false;
#endif

// A file-size limit (ulimit -f) on the host and the servants it starts: a write past it fails
// (EFBIG) and never kills a process; the job fails (exit 1, never a signal) with a message and
// an alert that say "File too large" and what could not be written. The next run without the
// limit succeeds and settles what the limited run left: no run record, snapshot, resource, pool
// image or servant stays, and nothing is made twice.
TEST_F(Restore_Job_Test, a_file_size_limit_fails_the_job_with_its_reason)
{
  // ThreadSanitizer's runtime writes a file of its own before main runs, which the limit stops
  // before the host can ignore the signal. The plain and AddressSanitizer builds run this test.
  if (thread_sanitizer_build)
    GTEST_SKIP() << "a ThreadSanitizer build writes past the limit before main";
  // "$0" and "$@": agent_host's command line under the limit; its output goes through pipes to
  // the run's files, which the limit does not bind. pipefail: the exit code is agent_host's.
  const auto limited = [](const char* kib) {
    return std::vector<std::string>{
        "/bin/bash", "-c",
        std::string("set -o pipefail; { { ulimit -f ") + kib +
            " && exec \"$0\" \"$@\"; } 2>&1 1>&3 3>&- | cat >&2; } 3>&1 | cat"};
  };
  const auto backup_of = [](const char* name, const char* id) {
    return R"({"id": "res-fsize", "entries": [{"type": "VirtualMachine", "name": ")" +
           std::string(name) + R"(", "url": ")" + url(std::string("/vms/") + id) + R"("}]})";
  };
  const std::string alpha = backup_of("vm-alpha", "i-00000001");
  const std::string beta = backup_of("vm-beta", "i-00000002");
  struct Case {
    const char* what;
    const char* type;
    const char* kib;              // the limit, in KiB
    const std::string* ran_with;  // the job ran this source without the limit first; null: a new job
    std::size_t noise_kib;        // random bytes written to vm-alpha's first disk first
    const char* unwritten;        // what could not be written, as the message names it
  } cases[] = {
      {"backup, no file may grow: the job's activity", "backup", "0", nullptr, 0, "job activity"},
      {"restore, no file may grow: the job's activity", "restore", "0", nullptr, 0, "job activity"},
      {"backup, a few KiB: the catalog (servant)", "backup", "8", nullptr, 0, "catalog database"},
      {"restore, a few KiB: the catalog (agent)", "restore", "8", nullptr, 0, "catalog database"},
      {"backup of a job that ran, no file may grow: its run record", "backup", "0", &alpha, 0,
       "run record"},
      {"backup of a job that ran with another VM: the VM's progress record", "backup", "0", &beta,
       0, "progress record"},
      {"backup, 1 MiB: a chunk image of random bytes", "backup", "1024", nullptr, 2048,
       "Failed to write image"},
  };
  // "<host>/<job>/<run>" folders of a job's images in the pool.
  const auto pool_runs = [](const std::string& job) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& host : std::filesystem::directory_iterator(pool_dir_, ec))
      for (const auto& run : std::filesystem::directory_iterator(host.path() / job, ec))
        out.insert(host.path().filename().string() + "/" + job + "/" +
                   run.path().filename().string());
    return out;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "fsize-" + std::to_string(++n);
    const bool backup = std::string(c.type) == "backup";
    const std::string target = "beta-" + id;
    const std::string source =
        backup ? alpha : restore_source(entry("vm-beta", "i-00000002", BETA, target, ""));
    if (c.ran_with != nullptr) {
      Agent_Run first({"run-job", definition(id, c.type, *c.ran_with, "{}", 1)});
      ASSERT_EQ(first.wait(), 0) << first.report();
    }
    if (c.noise_kib != 0) {
      std::mt19937 random(7);
      std::string noise(c.noise_kib << 10, '\0');
      for (char& b : noise)
        b = static_cast<char>(random());
      ASSERT_TRUE(world().write_disk("vol-a-nfs", 0, noise));
    }
    const std::string def = definition(id, c.type, source, "{}", 1);
    const std::vector<std::string> records = run_records({ALPHA, BETA});
    const std::set<std::string> pool = pool_runs(id);
    const json_spirit::Object state = sim_state();
    const std::size_t vms = vm_ids().size();

    Agent_Run run({"run-job", def}, {}, limited(c.kib));
    ASSERT_EQ(run.wait(), 1) << "not a failure of its own (a signal?)\n" << run.report();
    const json_spirit::Value summary = run.summary();
    EXPECT_EQ(text(summary, "outcome"), "failed");
    const std::string message = text(summary, "message");
    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    EXPECT_NE(message.find(c.unwritten), std::string::npos) << message;
    // The job's activity is the first thing a job writes: without it there is no alert.
    ASSERT_EQ(summary.type(), json_spirit::obj_type);
    const json_spirit::Array* const alerts = json_spirit::object_get_array(summary.get_obj(), "alerts");
    ASSERT_NE(alerts, nullptr);
    if (std::string(c.unwritten) != "job activity") {
      ASSERT_EQ(alerts->size(), 1u) << json_spirit::write(summary);
      const std::string alert = json_spirit::write(alerts->front());
      EXPECT_NE(alert.find(backup ? "vm-alpha" : target.c_str()), std::string::npos) << alert;
      EXPECT_NE(alert.find("File too large"), std::string::npos) << alert;
    }
    EXPECT_EQ(vm_ids().size(), vms) << "the limited run made a VM";

    Agent_Run again({"run-job", def});
    ASSERT_EQ(again.wait(), 0) << again.report();
    EXPECT_EQ(run_records({ALPHA, BETA}), records);
    const json_spirit::Object after = sim_state();
    EXPECT_EQ(json_spirit::write(after.at("snapshots")), json_spirit::write(state.at("snapshots")));
    EXPECT_EQ(json_spirit::write(after.at("resources")), json_spirit::write(state.at("resources")));
    // Only the images of the run that succeeded are new.
    std::set<std::string> added = pool_runs(id);
    for (const std::string& r : pool)
      added.erase(r);
    EXPECT_EQ(added.size(), backup ? 1u : 0u);
    EXPECT_EQ(vm_ids().size(), vms + (backup ? 0 : 1));
    if (!backup)
      EXPECT_EQ(vms_named(target), 1u);
    EXPECT_TRUE(live_servants().empty());
  }
}

// The catalog on a full file system (a tmpfs of its own over the catalog's folder, holding a copy
// of the catalog, in a mount namespace of the run's own): a backup (its servant reads and
// commits sets) and a restore (the job reads the set) fail, and the job's message and alert name
// the errno's text, not SQLite's words for it: "disk I/O error" when not even the catalog's
// shared memory finds room, "database or disk is full" when only its commit finds none.
TEST_F(Restore_Job_Test, a_full_catalog_disk_is_named_in_the_alert)
{
  const std::string catalog = root_dir() + "/var/opt/varnel/orbane3/agent/catalog";
  ASSERT_TRUE(std::filesystem::exists(catalog + "/catalog.db"));
  const std::string copy = root_dir() + "/catalog-copy";
  // "$0" and "$@": agent_host's command line; `room` bytes are left free.
  const auto full_catalog = [&](int room) {
    return std::vector<std::string>{
        "/usr/bin/unshare", "-m", "/bin/sh", "-c",
        "rm -rf '" + copy + "' && cp -a '" + catalog + "' '" + copy + "' && "
        "mount -t tmpfs -o size=8m tmpfs '" + catalog + "' || exit 99; "
        "cp -a '" + copy + "/.' '" + catalog + "/' || exit 98; "
        "dd if=/dev/zero of='" + catalog + "/fill' bs=4k 2>/dev/null; "
        "truncate -s -" + std::to_string(room) + " '" + catalog + "/fill' || exit 97; "
        "exec \"$0\" \"$@\""};
  };
  const bool can_mount =
      std::system(("/usr/bin/unshare -m /bin/sh -c \"mount -t tmpfs -o size=64k tmpfs '" + catalog +
                   "'\" >/dev/null 2>&1").c_str()) == 0;
  if (!can_mount) {
    std::cout << "[ SKIPPED  ] this host cannot mount a tmpfs in a namespace\n";
    return;
  }
  const std::string backup_source = R"({"id": "res-catalog-full", "entries": [
      {"type": "VirtualMachine", "name": "vm-alpha", "url": ")" + url("/vms/i-00000001") + R"("}]})";
  const struct {
    const char* what;
    const char* type;
    std::string source;
    int room;  // bytes left free on the catalog's file system
  } cases[] = {
      {"backup, no room at all", "backup", backup_source, 0},
      {"restore, no room at all", "restore",
       restore_source(entry("vm-beta", "i-00000002", BETA, "beta-catalog-full", "")), 0},
      {"backup, room for the shared memory only", "backup", backup_source, 36 << 10},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Agent_Run run({"run-job", definition("catalog-full-" + std::to_string(++n), c.type, c.source, "{}")},
                  {}, full_catalog(c.room));
    ASSERT_EQ(run.wait(), 1) << "not a failure of its own (a signal, or the mount)\n" << run.report();
    const json_spirit::Value summary = run.summary();
    EXPECT_EQ(text(summary, "outcome"), "failed");
    const std::string message = text(summary, "message");
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << json_spirit::write(summary);
    const json_spirit::Array* const alerts =
        summary.type() == json_spirit::obj_type ? json_spirit::object_get_array(summary.get_obj(), "alerts") : nullptr;
    ASSERT_NE(alerts, nullptr);
    ASSERT_FALSE(alerts->empty()) << json_spirit::write(summary);
    const std::string alert = json_spirit::write(alerts->front());
    EXPECT_NE(alert.find("No space left on device"), std::string::npos) << alert;
    for (const char* sqlite_words : {"database or disk is full", "disk I/O error"}) {
      EXPECT_EQ(alert.find(sqlite_words), std::string::npos) << alert;
      EXPECT_EQ(message.find(sqlite_words), std::string::npos) << message;
    }
    EXPECT_TRUE(vm_named("beta-catalog-full").empty());
    EXPECT_TRUE(live_servants().empty());
  }
  std::filesystem::remove_all(copy);
}


// A restore over an existing VM of a point whose disk is no longer the VM's (detached, or another
// disk attached in its place) fails naming that disk and saying that the VM no longer has it (and
// which disk holds its place); nothing is written to the VM.
TEST_F(Restore_Job_Test, a_disk_the_vm_no_longer_has_is_named_and_nothing_is_written)
{
  User_VRM vrm(world().vrm().http_port());
  const std::string vm_uri = std::string("/service/sites/") + SITE + "/vms/i-00000001";
  const FusionCompute_Backup_Set& set = sets_.at(ALPHA);
  const FusionCompute_Backup_Set::Volume* gone = nullptr;
  for (const FusionCompute_Backup_Set::Volume& v : set.volumes)
    if (last_segment(v.urn) == "vol-a-nfs2")
      gone = &v;
  ASSERT_NE(gone, nullptr);
  const std::string attach_gone = R"({"volUrn": ")" + gone->urn + R"(", "pciType": ")" + gone->pci_type +
                                  R"(", "sequenceNum": )" + std::to_string(gone->sequence_num) + "}";
  // The disk that stays holds other bytes than its backup: a restore that wrote would change them.
  ASSERT_TRUE(world().write_disk("vol-a-nfs", 0, std::string(4096, '\x5a')));
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "another disk in its place" : "detached");
    vrm.post(vm_uri + "/action/detachvol", R"({"volUrn": ")" + gone->urn + R"("})");
    std::string other_urn;
    std::string other_uuid;
    if (replaced) {
      const json_spirit::Object made = vrm.post(
          std::string("/service/sites/") + SITE + "/volumes",
          R"({"name": "replacement", "datastoreUrn": ")" + gone->datastore_urn +
              R"(", "uuid": "", "type": "normal", "quantityGB": )" + std::to_string(gone->quantity) +
              R"(, "isThin": true})");
      other_urn = text(json_spirit::Value(made), "urn");
      vrm.post(vm_uri + "/action/attachvol", R"({"volUrn": ")" + other_urn + R"(", "pciType": ")" +
                                                 gone->pci_type + R"(", "sequenceNum": )" +
                                                 std::to_string(gone->sequence_num) + "}");
      const json_spirit::Object state = sim_state();
      for (const json_spirit::Value& v : state.at("volumes").get_array())
        if (text(v, "urn") == other_urn)
          other_uuid = text(v, "uuid");
      ASSERT_FALSE(other_uuid.empty());
    }
    const std::vector<std::string> before = disk_hashes(vm_named("vm-alpha"));
    Agent_Run run({"run-job", definition(std::string("restore-no-disk-") + (replaced ? "r" : "d"), "restore",
                                         restore_source(entry("vm-alpha", "i-00000001", ALPHA, "vm-alpha", vm_uri)),
                                         R"({"retry_max_retries": 0})")});
    ASSERT_EQ(run.wait(), 1) << run.report();
    const json_spirit::Value summary = run.summary();
    const std::string message = text(summary, "message");
    const std::string alerts = json_spirit::write(summary.get_obj().at("alerts"));
    for (const std::string& said : {"the VM no longer has the disk " + gone->name + "(" + gone->uuid + ")",
                                    std::string("it was detached or replaced since the backup"),
                                    std::string("Nothing was written to the VM")}) {
      EXPECT_NE(message.find(said), std::string::npos) << said << "\n" << message;
      EXPECT_NE(alerts.find(said), std::string::npos) << said << "\n" << alerts;
    }
    EXPECT_EQ(message.find("in its place now") != std::string::npos, replaced) << message;
    if (replaced) {
      EXPECT_NE(message.find("(" + other_uuid + ") is in its place now"), std::string::npos) << message;
    }
    EXPECT_EQ(disk_hashes(vm_named("vm-alpha")), before) << "a disk of the VM was written";
    if (replaced)
      vrm.post(vm_uri + "/action/detachvol", R"({"volUrn": ")" + other_urn + R"("})");
    vrm.post(vm_uri + "/action/attachvol", attach_gone);
    EXPECT_TRUE(live_servants().empty());
  }
}

// A restore over an existing VM that fails after it began to write the VM's disks (a frame in the
// middle of a piece is damaged, which only reading the piece finds) says in its message and its
// alert that the disks were partly written, and names the snapshot taken before the restore, to
// which the user reverts the VM; without such a snapshot it says that none was taken.
TEST_F(Restore_Job_Test, a_restore_over_a_vm_that_fails_mid_way_names_the_snapshot_taken_before)
{
  const std::string source = R"({"id": "res-partly", "entries": [
      {"type": "VirtualMachine", "name": "vm-alpha", "url": ")" + url("/vms/i-00000001") + R"("}]})";
  {
    Agent_Run backup({"run-job", definition("partly-src", "backup", source, "{}")});
    ASSERT_EQ(backup.wait(), 0) << backup.report();
  }
  FusionCompute_Backup_Set set;
  ASSERT_TRUE(load_set(ALPHA, "res-partly", set));
  std::string image;
  std::uintmax_t image_size = 0;
  for (const Backup_Piece& piece : set.pieces) {
    const std::string path = pool_dir_ + "/" + set.uri + "/" + piece.path;
    if (std::filesystem::file_size(path) > image_size) {
      image = path;
      image_size = std::filesystem::file_size(path);
    }
  }
  ASSERT_FALSE(image.empty());
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(image_size / 2));
    char b = 0;
    ASSERT_TRUE(f.get(b));
    f.seekp(static_cast<std::streamoff>(image_size / 2));
    ASSERT_TRUE(f.put(static_cast<char>(b ^ 0xff)));
  }
  const std::string vm_uri = std::string("/service/sites/") + SITE + "/vms/i-00000001";
  for (const bool snapshot : {true, false}) {
    SCOPED_TRACE(snapshot ? "a snapshot taken before" : "no snapshot taken before");
    std::set<std::string> snapshots_before;
    const json_spirit::Object state_before = sim_state();
    for (const json_spirit::Value& s : state_before.at("snapshots").get_array())
      snapshots_before.insert(text(s, "uri"));
    Agent_Run run({"run-job", definition(std::string("restore-partly-") + (snapshot ? "s" : "n"), "restore",
                                         restore_source(entry("vm-alpha", "i-00000001", ALPHA, "vm-alpha", vm_uri),
                                                        "res-partly"),
                                         std::string(R"({"retry_max_retries": 0, "snapshot_before_overwrite": )") +
                                             (snapshot ? "true" : "false") + "}")});
    ASSERT_EQ(run.wait(), 1) << run.report();
    std::vector<std::pair<std::string, std::string>> taken;  // name, URI
    const json_spirit::Object state_after = sim_state();
    for (const json_spirit::Value& s : state_after.at("snapshots").get_array())
      if (snapshots_before.count(text(s, "uri")) == 0)
        taken.emplace_back(text(s, "name"), text(s, "uri"));
    ASSERT_EQ(taken.size(), snapshot ? 1u : 0u);
    const json_spirit::Value summary = run.summary();
    const std::string message = text(summary, "message");
    const std::string alerts = json_spirit::write(summary.get_obj().at("alerts"));
    EXPECT_NE(message.find(image.substr(pool_dir_.size() + 1)), std::string::npos)
        << "the cause is not named first\n" << message;
    std::vector<std::string> said = {"the VM's disks were partly written"};
    if (snapshot) {
      said.push_back("the snapshot '" + taken[0].first + "' (" + taken[0].second + ") taken before the restore");
    } else {
      said.push_back("no snapshot was taken before the restore");
    }
    for (const std::string& s : said) {
      EXPECT_NE(message.find(s), std::string::npos) << s << "\n" << message;
      EXPECT_NE(alerts.find(s), std::string::npos) << s << "\n" << alerts;
    }
    EXPECT_TRUE(live_servants().empty());
  }
}

} // namespace
} // namespace jobs_test
