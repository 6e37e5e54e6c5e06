// A disk held by two VMs (vm-beta's disk attached to vm-gamma as well) and a restore of vm-beta over
// itself: refused, with nothing stopped, snapshotted or written, while vm-gamma is not stopped or
// the site's VMs cannot be listed; carried out, naming vm-gamma, once vm-gamma is stopped; and
// refused by the servant, before its first write, when vm-gamma was started after the job looked.
#include "restore_fixture.h"
#include "user_vrm.h"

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
    json_spirit::Object body;
    body["volume"] = SHARED;
    body["vm"] = GAMMA_ID;
    body["move"] = false;
    const json_spirit::Value v(body);
    ASSERT_TRUE(world().vrm().control("POST", "attach", &v));
  }
  void TearDown() override
  {
    world().vrm().control("DELETE", "faults");
    Restore_Job_Test::TearDown();
  }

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
  } refused[] = {
      {"the other VM runs", true, "",
       {held + ", which is running, not stopped", "Stop VM vm-gamma, detach the disk from it, or restore vm-beta into a new VM",
        "Nothing was stopped, snapshotted or written"}},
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
// write, under the locks: a VM started in between is found there.
TEST_F(Shared_Disk_Test, a_vm_started_after_the_job_looked_stops_the_servant_before_its_first_write)
{
  User_VRM vrm(world().vrm().http_port());
  power(vrm, GAMMA_ID, false);
  ASSERT_TRUE(world().write_disk(SHARED, 8192, std::string(4096, '\x5d')));
  const std::string before = shared_digest();
  // The safety snapshot takes a while: vm-gamma is started meanwhile.
  ASSERT_TRUE(world().vrm().add_fault(std::string(R"({"action": "task", "method": "POST", "path": "/vms/)") +
                                      BETA_ID + R"(/snapshots$", "states": ["running", "running", "running", "running", "success"]})"));
  world().vrm().clear_log();
  Agent_Run run({"run-job", restore_beta_definition("shared-started")});
  bool snapshotting = false;
  for (int i = 0; i < 4800 && !snapshotting; ++i) {  // 2 min: a hang guard only
    for (const json_spirit::Value& r : world().vrm().requests())
      if (text(r, "method") == "POST" && text(r, "path") == vm_uri(BETA_ID) + "/snapshots")
        snapshotting = true;
    if (!snapshotting)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(snapshotting) << run.report();
  power(vrm, GAMMA_ID, true);
  ASSERT_EQ(run.wait(), 1) << run.report();
  const std::string message = text(run.summary(), "message");
  for (const std::string& s : {std::string("is also attached to VM vm-gamma(") + GAMMA + "), which is running",
                               std::string("Nothing was written to the VM")})
    EXPECT_NE(message.find(s), std::string::npos) << s << "\n" << run.report();
  EXPECT_EQ(message.find("partly written"), std::string::npos) << message;
  EXPECT_EQ(shared_digest(), before) << "the shared disk was written";
  EXPECT_EQ(status_of(GAMMA_ID), "running");
  power(vrm, GAMMA_ID, false);
  EXPECT_TRUE(live_servants().empty());
}

} // namespace
} // namespace jobs_test
