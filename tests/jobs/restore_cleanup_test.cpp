// What a killed restore job leaves, and who may remove it: a VM whose restore finished is the
// user's at once; a half-made one stays through backups and restores over the original, and only
// a rerun of a restore of its VM removes it, making exactly one VM of its name. Every entry that
// a restore skips fails the job with an alert.
#include "restore_fixture.h"

#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "platform/json/json_dump.h"
#include "testbed/cna_server/cna_faults.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace jobs_test {
namespace {

class Restore_Cleanup_Test : public Restore_Job_Test {
protected:
  // The CNA servers delay every write by `ms` (0: no fault).
  void slow_writes(int ms)
  {
    for (bool tls : {false, true}) {
      world().cna(tls).faults().clear();
      if (ms == 0)
        continue;
      std::string why;
      const std::optional<testbed::cna::Fault> f =
          testbed::cna::parse_fault("op=write,kind=delay,value=" + std::to_string(ms) + ",count=0", why);
      ASSERT_TRUE(f) << why;
      world().cna(tls).faults().add(*f);
    }
  }

  // Whether VRM was asked for a backup resource on a volume of the VM with that name.
  bool resource_asked_for(const std::string& vm_name)
  {
    const json_spirit::Object vm = vm_named(vm_name);
    if (vm.empty())
      return false;
    for (const json_spirit::Value& r : world().vrm().requests())
      for (const json_spirit::Value& id : vm.at("volumes").get_array())
        if (text(r, "method") == "POST" && text(r, "path").find("/volumes/" + id.get_str() + "/") != std::string::npos &&
            text(r, "path").find("backupresources") != std::string::npos)
          return true;
    return false;
  }

  void wait_for_no_servant()
  {
    for (int i = 0; i < 1200 && !live_servants().empty(); ++i)  // 30 s: a hang guard only
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(live_servants().empty()) << "a servant outlived its killed host";
  }

  // Alerts of the summary whose params name `what`.
  static int alerts_naming(const json_spirit::Value& summary, const std::string& what)
  {
    int n = 0;
    for (const json_spirit::Value& a : summary.get_obj().at("alerts").get_array())
      if (json_spirit::write(a.get_obj().at("params")).find(what) != std::string::npos)
        ++n;
    return n;
  }
};

TEST_F(Restore_Cleanup_Test, a_finished_vm_survives_and_only_a_rerun_removes_the_half_made_one)
{
  const std::string backup_source = R"({"id": "cln-r", "entries": [
      {"type": "VirtualMachine", "name": "vm-gamma", "url": ")" + url("/vms/i-00000003") + R"("}]})";
  {
    Agent_Run backup({"run-job", definition("cln-backup", "backup", backup_source, "{}")});
    ASSERT_EQ(backup.wait(), 0) << backup.err();
  }
  FusionCompute_Backup_Set set;
  ASSERT_TRUE(load_set(GAMMA, "cln-r", set));
  std::vector<std::string> want;
  for (const auto& h : snapshot_hashes(set))
    want.push_back(h.second);

  // Two new VMs, one after the other; the host dies once the first is restored, while the
  // second is being readied.
  slow_writes(1500);
  const std::string restore = definition(
      "cln-restore", "restore",
      restore_source(entry("vm-gamma", "i-00000003", GAMMA, "gamma-done", "") + "," +
                         entry("vm-gamma", "i-00000003", GAMMA, "gamma-half", ""),
                     "cln-r"),
      R"({"parallel_vms": 1, "parallel_vms_per_host": 1})");
  {
    world().vrm().clear_log();
    Agent_Run run({"run-job", restore});
    bool second = false;
    for (int i = 0; i < 2400 && !second; ++i) {  // 60 s: a hang guard only
      second = resource_asked_for("gamma-half");
      if (!second)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(second) << "the second VM's restore never began\n" << run.err();
    ::kill(run.pid(), SIGKILL);
    run.wait(60);
    wait_for_no_servant();
  }
  slow_writes(0);
  const json_spirit::Object done = vm_named("gamma-done");
  const json_spirit::Object half = vm_named("gamma-half");
  ASSERT_FALSE(done.empty());
  ASSERT_FALSE(half.empty());
  EXPECT_EQ(disk_hashes(done), want) << "the first VM was not restored before the kill";
  const std::string half_uri = text(json_spirit::Value(half), "uri");

  // The next backup of the VM never deletes a VM: it names the half-made one.
  {
    Agent_Run backup({"run-job", definition("cln-backup", "backup", backup_source, "{}")});
    ASSERT_EQ(backup.wait(), 0) << backup.err();
    EXPECT_NE(backup.err().find("Run that restore job again to remove it"), std::string::npos)
        << backup.err();
    EXPECT_NE(backup.err().find(half_uri), std::string::npos) << backup.err();
  }
  // Nor does a restore over the original.
  {
    const std::string over = definition(
        "cln-over", "restore",
        restore_source(entry("vm-gamma", "i-00000003", GAMMA, "vm-gamma", "/service/sites/J0BS0001/vms/i-00000003"),
                       "cln-r"),
        "{}");
    Agent_Run run({"run-job", over});
    ASSERT_EQ(run.wait(), 0) << run.err();
  }
  EXPECT_EQ(vms_named("gamma-done"), 1u);
  EXPECT_EQ(vms_named("gamma-half"), 1u);
  EXPECT_EQ(disk_hashes(vm_named("gamma-done")), want);

  // The rerun removes the half-made VM and makes one of each name anew; the finished one stays.
  {
    Agent_Run run({"run-job", restore});
    ASSERT_EQ(run.wait(), 0) << run.err();
    EXPECT_NE(run.err().find("Deleted the VM gamma-half(" + half_uri + ")"), std::string::npos)
        << run.err();
  }
  EXPECT_EQ(vms_named("gamma-done"), 2u) << "the finished VM went, or the rerun made none";
  EXPECT_EQ(vms_named("gamma-half"), 1u) << "a second VM of the half-made one's name";
  EXPECT_NE(text(json_spirit::Value(vm_named("gamma-half")), "uri"), half_uri);
  const json_spirit::Object state = sim_state();
  for (const json_spirit::Value& v : state.at("vms").get_array())
    if (text(v, "name") == "gamma-done" || text(v, "name") == "gamma-half") {
      EXPECT_EQ(disk_hashes(v.get_obj()), want) << text(v, "name");
    }
  EXPECT_TRUE(live_servants().empty());
}

TEST_F(Restore_Cleanup_Test, a_half_made_vm_that_cannot_be_deleted_stops_its_entry)
{
  // A killed restore left a VM that VRM refuses to delete for longer than the job waits.
  const std::string restore = definition(
      "cln-busy", "restore",
      restore_source(entry("vm-beta", "i-00000002", BETA, "beta-busy", "")), R"({"max_waiting_timeout": 5})");
  slow_writes(1500);
  {
    world().vrm().clear_log();
    Agent_Run run({"run-job", restore});
    bool writing = false;
    for (int i = 0; i < 2400 && !writing; ++i) {
      writing = resource_asked_for("beta-busy");
      if (!writing)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(writing) << run.err();
    ::kill(run.pid(), SIGKILL);
    run.wait(60);
    wait_for_no_servant();
  }
  slow_writes(0);
  const std::string half_uri = text(json_spirit::Value(vm_named("beta-busy")), "uri");
  ASSERT_FALSE(half_uri.empty());
  ASSERT_TRUE(world().vrm().add_fault(
      R"({"action": "error", "method": "DELETE", "path": ")" + half_uri.substr(half_uri.rfind('/')) +
      R"($", "http_status": 500, "error_code": "10420001",
          "error_des": "ImageBusy: volume RBD image is busy", "count": 0})"));
  {
    Agent_Run run({"run-job", restore});
    ASSERT_EQ(run.wait(), 1) << run.err();
    EXPECT_EQ(text(run.summary(), "outcome"), "failed");
    EXPECT_NE(run.err().find("RBD image is busy"), std::string::npos) << run.err();
    EXPECT_EQ(alerts_naming(run.summary(), "beta-busy"), 1) << run.out();
  }
  EXPECT_EQ(vms_named("beta-busy"), 1u) << "a second VM of the same name";
  // Once VRM lets it go, the next rerun removes it and restores.
  ASSERT_TRUE(world().vrm().control("DELETE", "faults"));
  {
    Agent_Run run({"run-job", restore});
    ASSERT_EQ(run.wait(), 0) << run.err();
  }
  EXPECT_EQ(vms_named("beta-busy"), 1u);
  EXPECT_NE(text(json_spirit::Value(vm_named("beta-busy")), "uri"), half_uri);
  EXPECT_EQ(disk_hashes(vm_named("beta-busy")), std::vector<std::string>{snapshot_hashes(BETA).at("vol-b-nfs")});
}

// Every entry a restore skips counts as a failed VM with an alert that names it, whatever made
// it stop early; the job never reports success.
TEST_F(Restore_Cleanup_Test, every_skipped_entry_fails_the_job_with_an_alert)
{
  struct Case {
    const char* what;
    std::string entries;
    const char* named;  // what the alert names
    const char* log;
  };
  // The run records of vm-alpha cannot be written: its state folder's "runs" is a file.
  const std::string runs = fusioncompute::vm_state_folder(ALPHA, true) + "/runs";
  std::filesystem::remove_all(runs);
  { std::ofstream(runs) << "not a folder"; }
  const std::vector<Case> cases = {
      {"the run record cannot be opened", entry("vm-alpha", "i-00000001", ALPHA, "alpha-unrecorded", ""),
       "alpha-unrecorded", "Failed to record the restore of VM[vm-alpha]"},
      {"no backup set", entry("vm-gamma", "i-00000003", "7a0b0000-0000-4000-8000-0000000000ff", "gamma-none", ""),
       "gamma-none", "Failed to get catalog"},
      {"the target VM is gone", entry("vm-beta", "i-00000002", BETA, "beta-gone", "/service/sites/J0BS0001/vms/i-00000077"),
       "beta-gone", "Failed to load VM[beta-gone]"},
      {"an entry that does not read", R"({"source": 7})", "entry 1", "Failed to parse entry 1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Agent_Run run({"run-job", definition("cln-skip-" + std::to_string(n++), "restore", restore_source(c.entries), "{}")});
    ASSERT_EQ(run.wait(), 1) << run.err();
    EXPECT_EQ(text(run.summary(), "outcome"), "failed");
    EXPECT_EQ(alerts_naming(run.summary(), c.named), 1) << run.out();
    EXPECT_NE(run.err().find(c.log), std::string::npos) << run.err();
  }
  std::filesystem::remove(runs);
  EXPECT_TRUE(vm_named("alpha-unrecorded").empty()) << "a VM was made without its record";
}

// A restore over a VM that another job holds (as a restore writing into it would) takes its
// safety snapshot only once that job lets the VM go: never of a half-restored VM.
TEST_F(Restore_Cleanup_Test, the_safety_snapshot_waits_for_the_job_that_holds_the_vm)
{
  fusioncompute::VM_Lock other;
  ASSERT_TRUE(other.acquire(BETA, "other-job", 0));
  world().vrm().clear_log();
  Agent_Run run({"run-job", definition("cln-over-busy", "restore",
                                       restore_source(entry("vm-beta", "i-00000002", BETA, "vm-beta",
                                                            "/service/sites/J0BS0001/vms/i-00000002")),
                                       R"({"snapshot_before_overwrite": true})")});
  bool waiting = false;
  for (int i = 0; i < 1200 && !waiting; ++i) {  // 30 s: a hang guard only
    waiting = run.err().find("is busy with job other-job") != std::string::npos;
    if (!waiting)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(waiting) << run.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto snapshot_posts = [] {
    int n = 0;
    for (const json_spirit::Value& r : world().vrm().requests())
      if (text(r, "method") == "POST" && text(r, "path").find("/snapshots") != std::string::npos)
        ++n;
    return n;
  };
  EXPECT_EQ(snapshot_posts(), 0) << "a safety snapshot while another job held the VM";
  other.release();
  ASSERT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(snapshot_posts(), 1);
}

// A VM whose servant fails mid-way: the job's message names the VM and why, not only that it
// failed.
TEST_F(Restore_Cleanup_Test, a_vm_that_fails_mid_way_is_named_with_its_reason)
{
  for (bool tls : {false, true}) {
    std::string why;
    const std::optional<testbed::cna::Fault> f =
        testbed::cna::parse_fault("op=write,kind=result,value=9,count=0", why);
    ASSERT_TRUE(f) << why;
    world().cna(tls).faults().add(*f);
  }
  Agent_Run run({"run-job", definition("cln-refused", "restore",
                                       restore_source(entry("vm-beta", "i-00000002", BETA, "beta-refused", "")),
                                       R"({"retry_max_retries": 0})", 1)});
  const int rc = run.wait();
  slow_writes(0);
  ASSERT_EQ(rc, 1) << run.err();
  const std::string message = text(run.summary(), "message");
  EXPECT_NE(message.find("Failed to restore the VM (VM beta-refused): "), std::string::npos) << message;
  EXPECT_EQ(message.find("without a reason"), std::string::npos) << message;
  EXPECT_TRUE(vm_named("beta-refused").empty()) << "the VM of a failed restore stayed";
}

} // namespace
} // namespace jobs_test
