// A disk held by two VMs (vm-beta's disk attached to vm-gamma as well) and a restore of vm-beta over
// itself: refused, with nothing stopped, snapshotted or written, while vm-gamma (or any other VM
// that holds the disk) is not stopped, the site's VMs cannot be listed, or vm-beta itself is
// neither running nor stopped; carried out, naming vm-gamma, once vm-gamma is stopped; refused by
// the servant, before its first write, when vm-gamma or vm-beta was started after the job looked.
// Two entries of one job that would both write the disk, and a cancel while the restore waits
// for vm-gamma's lock, are here too.
#include "restore_fixture.h"
#include "user_vrm.h"

#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "platform/json/json_dump.h"
#include "testbed/fixtures/disk_digest.h"

#include <chrono>
#include <set>
#include <thread>

namespace jobs_test {
namespace {

const char* const BETA_ID = "i-00000002";
const char* const GAMMA_ID = "i-00000003";
const char* const SHARED = "vol-b-nfs";

class Shared_Disk_Test : public Restore_Job_Test {
protected:
  void SetUp() override
  {
    Restore_Job_Test::SetUp();
    if (HasFatalFailure() || IsSkipped())
      return;
    // vm-beta's disk is vm-gamma's too.
    attach(GAMMA_ID, false);
  }
  void TearDown() override
  {
    world().vrm().control("DELETE", "faults");
    Restore_Job_Test::TearDown();
  }
  // The shared volume attached to `vm` as well, or with `move` to that VM only.
  static void attach(const char* vm, bool move)
  {
    json_spirit::Object body;
    body["volume"] = SHARED;
    body["vm"] = vm;
    body["move"] = move;
    const json_spirit::Value v(body);
    ASSERT_TRUE(world().vrm().control("POST", "attach", &v));
  }
  static void set_status(const char* id, const char* status) { ASSERT_TRUE(world().set_vm_status(id, status)); }

  static std::string vm_uri(const char* id) { return std::string("/service/sites/") + SITE + "/vms/" + id; }
  void power(User_VRM& vrm, const char* id, bool on)
  {
    if (status_of(id) == (on ? "running" : "stopped"))
      return;
    vrm.post(vm_uri(id) + (on ? "/action/start" : "/action/stop"), on ? "{}" : R"({"mode": "force"})");
  }
  std::string status_of(const char* id)
  {
    const json_spirit::Object state = sim_state();
    for (const json_spirit::Value& v : state.at("vms").get_array())
      if (text(v, "id") == id)
        return text(v, "status");
    return std::string();
  }
  static std::string shared_digest()
  {
    unsigned long long size = 0;
    const std::string file = volume_file(SHARED, size);
    return testbed::disk_digest(file, size);
  }
  static std::set<std::string> snapshot_uris()
  {
    std::set<std::string> out;
    const json_spirit::Object state = sim_state();
    for (const json_spirit::Value& s : state.at("snapshots").get_array())
      out.insert(text(s, "uri"));
    return out;
  }
  std::string restore_beta_definition(const std::string& id)
  {
    return definition(id, "restore", restore_source(entry("vm-beta", BETA_ID, BETA, "vm-beta", vm_uri(BETA_ID))),
                      R"({"retry_max_retries": 0, "snapshot_before_overwrite": true})");
  }
};

TEST_F(Shared_Disk_Test, a_restore_over_a_vm_never_rewrites_a_disk_under_another_vm_that_is_not_stopped)
{
  User_VRM vrm(world().vrm().http_port());
  std::string disk_uuid;
  json_spirit::object_get(world().volume_state(SHARED), "uuid", disk_uuid);
  ASSERT_FALSE(disk_uuid.empty());
  const std::string backed_up = snapshot_hashes(BETA).at(SHARED);
  // The disk holds other bytes than its backup now: a restore that wrote would change them.
  ASSERT_TRUE(world().write_disk(SHARED, 0, std::string(4096, '\x3c')));
  power(vrm, BETA_ID, true);

  const std::string held = "disk-b-nfs(" + disk_uuid + ") is also attached to VM vm-gamma(" + GAMMA + ")";
  const struct {
    const char* name;
    bool gamma_runs;
    const char* fault;  // a simulator rule while the job runs
    std::vector<std::string> said;
    bool alpha_holds = false;  // vm-alpha (running) holds the disk too
  } refused[] = {
      {"the other VM runs", true, "",
       {held + ", which is running, not stopped", "Stop VM vm-gamma, detach the disk from it, or restore vm-beta into a new VM",
        "Nothing was stopped, snapshotted or written"}},
      // Every VM that is not stopped is named, each with the disk it holds.
      {"two other VMs run", true, "",
       {"its disk disk-b-nfs(" + disk_uuid + ") is also attached to VM vm-alpha(" + ALPHA + "), which is running, not stopped; "
        "its disk disk-b-nfs(" + disk_uuid + ") is also attached to VM vm-gamma(" + GAMMA + "), which is running, not stopped",
        "Stop VM vm-alpha and VM vm-gamma, detach the disk from them, or restore vm-beta into a new VM"},
       true},
      // The list answers without the VMs' disks: each VM is loaded on its own.
      {"the list leaves the disks out", true,
       R"({"action": "modify", "method": "GET", "path": "/service/sites/J0BS0001/vms$", "count": 0,
           "remove_item_keys": ["vmConfig"]})",
       {held + ", which is running, not stopped", "Nothing was stopped, snapshotted or written"}},
      {"the site's VMs cannot be listed", false,
       R"({"action": "error", "method": "GET", "path": "/service/sites/J0BS0001/vms$", "count": 0,
           "http_status": 500, "error_code": "10000001", "error_des": "injected"})",
       {"the VMs of the site J0BS0001 cannot be listed", "nothing was stopped, snapshotted or written"}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    power(vrm, GAMMA_ID, r.gamma_runs);
    if (r.alpha_holds)
      attach("i-00000001", false);
    if (*r.fault != '\0')
      ASSERT_TRUE(world().vrm().add_fault(r.fault));
    const std::string before = shared_digest();
    const std::set<std::string> snapshots_before = snapshot_uris();
    Agent_Run run({"run-job", restore_beta_definition("shared-refused-" + std::to_string(&r - refused))});
    ASSERT_EQ(run.wait(), 1) << run.report();
    world().vrm().control("DELETE", "faults");
    const json_spirit::Value summary = run.summary();
    const std::string message = text(summary, "message");
    const std::string alerts = json_spirit::write(summary.get_obj().at("alerts"));
    for (const std::string& s : r.said) {
      EXPECT_NE(message.find(s), std::string::npos) << s << "\n" << run.report();
      EXPECT_NE(alerts.find(s), std::string::npos) << s << "\n" << alerts;
    }
    EXPECT_EQ(shared_digest(), before) << "the shared disk was written";
    EXPECT_EQ(status_of(BETA_ID), "running") << "the target was stopped";
    EXPECT_EQ(status_of(GAMMA_ID), r.gamma_runs ? "running" : "stopped");
    EXPECT_EQ(snapshot_uris(), snapshots_before) << "a snapshot was taken";
    EXPECT_TRUE(live_servants().empty());
    if (r.alpha_holds) {
      attach(BETA_ID, true);
      attach(GAMMA_ID, false);
    }
  }

  // Stopped, vm-gamma lets the restore write the disk, which the result names it for.
  power(vrm, GAMMA_ID, false);
  Agent_Run run({"run-job", restore_beta_definition("shared-stopped")});
  ASSERT_EQ(run.wait(), 0) << run.report();
  EXPECT_EQ(shared_digest(), backed_up);
  const std::map<std::string, json_spirit::Object> h = histories(run.summary());
  ASSERT_EQ(h.count(BETA), 1u) << run.out();
  const json_spirit::Value* const named = json_spirit::object_get_value(h.at(BETA), "disks_shared_with");
  ASSERT_NE(named, nullptr) << run.out();
  EXPECT_EQ(named->get_str(), std::string("vm-gamma(") + GAMMA + ")");
  EXPECT_NE(run.err().find(std::string("wrote disks that the VM(s) vm-gamma(") + GAMMA + ") hold as well"),
            std::string::npos)
      << run.report();
  EXPECT_EQ(status_of(GAMMA_ID), "stopped");
  EXPECT_TRUE(live_servants().empty());
}

// The job looks right before it stops the VM; the servant looks again right before its first
// write, under the locks: a VM started in between, the other VM or the target itself, is found
// there.
TEST_F(Shared_Disk_Test, a_vm_started_after_the_job_looked_stops_the_servant_before_its_first_write)
{
  User_VRM vrm(world().vrm().http_port());
  const struct {
    const char* name;
    const char* started;
    std::string said;
  } rows[] = {
      {"the other VM", GAMMA_ID, std::string("is also attached to VM vm-gamma(") + GAMMA + "), which is running"},
      {"the target", BETA_ID, std::string("VM vm-beta(") + BETA + "): the VM is running, not stopped"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    power(vrm, GAMMA_ID, false);
    power(vrm, BETA_ID, false);
    ASSERT_TRUE(world().write_disk(SHARED, 8192, std::string(4096, '\x5d')));
    const std::string before = shared_digest();
    // The safety snapshot takes a while: the VM is started meanwhile.
    ASSERT_TRUE(world().vrm().add_fault(std::string(R"({"action": "task", "method": "POST", "path": "/vms/)") +
                                        BETA_ID + R"(/snapshots$", "states": ["running", "running", "running", "running", "success"]})"));
    world().vrm().clear_log();
    Agent_Run run({"run-job", restore_beta_definition(std::string("shared-started-") + row.started)});
    bool snapshotting = false;
    for (int i = 0; i < 4800 && !snapshotting; ++i) {  // 2 min: a hang guard only
      for (const json_spirit::Value& r : world().vrm().requests())
        if (text(r, "method") == "POST" && text(r, "path") == vm_uri(BETA_ID) + "/snapshots")
          snapshotting = true;
      if (!snapshotting)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(snapshotting) << run.report();
    power(vrm, row.started, true);
    ASSERT_EQ(run.wait(), 1) << run.report();
    world().vrm().control("DELETE", "faults");
    const std::string message = text(run.summary(), "message");
    for (const std::string& s : {row.said, std::string("Nothing was written to the VM")})
      EXPECT_NE(message.find(s), std::string::npos) << s << "\n" << run.report();
    EXPECT_EQ(message.find("partly written"), std::string::npos) << message;
    EXPECT_EQ(shared_digest(), before) << "the shared disk was written";
    EXPECT_EQ(status_of(row.started), "running");
    power(vrm, row.started, false);
    EXPECT_TRUE(live_servants().empty());
  }
}

// Only VRM's "stopped" lets the restore write a VM's disks: a running target is stopped first;
// a target in any other state, a word the product may not know included, is refused before
// anything is stopped, snapshotted or written.
TEST_F(Shared_Disk_Test, a_target_neither_running_nor_stopped_is_refused_before_anything)
{
  User_VRM vrm(world().vrm().http_port());
  power(vrm, GAMMA_ID, false);
  ASSERT_TRUE(world().write_disk(SHARED, 0, std::string(4096, '\x6e')));
  for (const char* state : {"pause", "hibernated", "migrating", "starting", "stopping", "unheard-of"}) {
    SCOPED_TRACE(state);
    set_status(BETA_ID, state);
    const std::string before = shared_digest();
    const std::set<std::string> snapshots_before = snapshot_uris();
    Agent_Run run({"run-job", restore_beta_definition(std::string("shared-state-") + state)});
    ASSERT_EQ(run.wait(), 1) << run.report();
    const json_spirit::Value summary = run.summary();
    const std::string message = text(summary, "message");
    const std::string alerts = json_spirit::write(summary.get_obj().at("alerts"));
    for (const std::string& s : {std::string("VM vm-beta(") + BETA + ") is " + state + ", neither running nor stopped",
                                 std::string("Stop VM vm-beta, or restore the backup into a new VM"),
                                 std::string("Nothing was stopped, snapshotted or written")}) {
      EXPECT_NE(message.find(s), std::string::npos) << s << "\n" << run.report();
      EXPECT_NE(alerts.find(s), std::string::npos) << s << "\n" << alerts;
    }
    EXPECT_EQ(shared_digest(), before) << "the disk was written";
    EXPECT_EQ(status_of(BETA_ID), state) << "the target was stopped";
    EXPECT_EQ(snapshot_uris(), snapshots_before) << "a snapshot was taken";
    EXPECT_TRUE(live_servants().empty());
  }
  set_status(BETA_ID, "stopped");
}

// vm-beta and vm-gamma, which hold one volume, are restored over themselves by one job: the
// entries would take turns on the shared disk and the later point would win in silence. The
// later entry fails before anything of it is stopped, snapshotted or written, naming the disk
// and the earlier entry's VM; the earlier one restores its point exact.
TEST_F(Shared_Disk_Test, two_entries_of_one_job_never_both_claim_a_disk)
{
  User_VRM vrm(world().vrm().http_port());
  power(vrm, BETA_ID, false);
  power(vrm, GAMMA_ID, false);
  std::string disk_uuid;
  json_spirit::object_get(world().volume_state(SHARED), "uuid", disk_uuid);
  // Each VM's point holds other bytes of the shared disk.
  const auto back_up = [&](const char* name, const char* id, const char* def) {
    const std::string source = R"({"id": "res-sh", "entries": [{"type": "VirtualMachine", "name": ")" +
                               std::string(name) + R"(", "url": ")" + url(std::string("/vms/") + id) + R"("}]})";
    Agent_Run run({"run-job", definition(def, "backup", source, "{}")});
    ASSERT_EQ(run.wait(), 0) << run.report();
  };
  ASSERT_TRUE(world().write_disk(SHARED, 0, std::string(4096, '\x11')));
  back_up("vm-beta", BETA_ID, "sh-backup-beta");
  const std::string beta_point = shared_digest();
  ASSERT_TRUE(world().write_disk(SHARED, 0, std::string(4096, '\x22')));
  back_up("vm-gamma", GAMMA_ID, "sh-backup-gamma");
  // Both disks hold other bytes now: a restore that wrote either would change it.
  ASSERT_TRUE(world().write_disk(SHARED, 0, std::string(4096, '\x33')));
  ASSERT_TRUE(world().write_disk("vol-c-nfs", 0, std::string(4096, '\x44')));
  unsigned long long size = 0;
  const std::string gamma_file = volume_file("vol-c-nfs", size);
  const std::string gamma_before = testbed::disk_digest(gamma_file, size);
  const std::set<std::string> snapshots_before = snapshot_uris();

  const std::string source =
      restore_source(entry("vm-beta", BETA_ID, BETA, "vm-beta", vm_uri(BETA_ID)) + "," +
                         entry("vm-gamma", GAMMA_ID, GAMMA, "vm-gamma", vm_uri(GAMMA_ID)),
                     "res-sh");
  Agent_Run run({"run-job", definition("sh-restore-both", "restore", source,
                                       R"({"retry_max_retries": 0, "snapshot_before_overwrite": true})")});
  ASSERT_EQ(run.wait(), 1) << run.report();
  const json_spirit::Value summary = run.summary();
  EXPECT_EQ(text(summary, "outcome"), "failed");
  const std::string message = text(summary, "message");
  for (const std::string& s :
       {"its disk disk-b-nfs(" + disk_uuid + ") is restored by this job's entry for VM vm-beta(" + BETA + ") as well",
        std::string("Restore VM vm-beta alone, or restore vm-gamma into a new VM"),
        std::string("Nothing was stopped, snapshotted or written")})
    EXPECT_NE(message.find(s), std::string::npos) << s << "\n" << run.report();
  EXPECT_EQ(shared_digest(), beta_point) << "the shared disk does not hold vm-beta's point";
  EXPECT_EQ(testbed::disk_digest(gamma_file, size), gamma_before) << "vm-gamma's disk was written";
  const std::map<std::string, json_spirit::Object> h = histories(summary);
  ASSERT_EQ(h.count(BETA), 1u) << run.out();
  EXPECT_TRUE(h.at(BETA).at("succeed").get_bool());
  // Only vm-beta's safety snapshot was taken.
  EXPECT_EQ(snapshot_uris().size(), snapshots_before.size() + 1);
  EXPECT_TRUE(live_servants().empty());
}

// A restore canceled while it waits for the lock of another VM that holds its disk (another job
// holds it) ends canceled, with no alert: nothing was written, and the VM was never busy for it.
TEST_F(Shared_Disk_Test, a_cancel_while_waiting_for_a_holders_lock_raises_no_alert)
{
  User_VRM vrm(world().vrm().http_port());
  power(vrm, GAMMA_ID, false);
  fusioncompute::VM_Lock other;
  ASSERT_TRUE(other.acquire(GAMMA, "other-job", 0));
  const std::string before = shared_digest();
  Agent_Run run({"run-job", restore_beta_definition("shared-cancel-waiting")});
  bool waiting = false;
  for (int i = 0; i < 4800 && !waiting; ++i) {  // 2 min: a hang guard only
    waiting = run.err().find("is busy with job other-job") != std::string::npos;
    if (!waiting)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(waiting) << run.report();
  Agent_Run cancel({"cancel-job", "shared-cancel-waiting"});
  EXPECT_EQ(cancel.wait(60), 0) << cancel.report();
  ASSERT_EQ(run.wait(), 1) << run.report();
  other.release();
  const json_spirit::Value summary = run.summary();
  EXPECT_EQ(text(summary, "outcome"), "canceled") << run.report();
  EXPECT_TRUE(summary.get_obj().at("alerts").get_array().empty()) << run.out();
  EXPECT_EQ(text(summary, "message").find("busy"), std::string::npos) << run.report();
  EXPECT_NE(run.err().find(std::string("Stopped waiting for VM vm-gamma(") + GAMMA +
                           "), which job other-job holds: the job is canceled."),
            std::string::npos)
      << run.report();
  EXPECT_EQ(shared_digest(), before);
  EXPECT_TRUE(live_servants().empty());
}

} // namespace
} // namespace jobs_test
