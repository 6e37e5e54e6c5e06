// The VMs that restores into new VMs leave when they do not end: the run that made a VM deletes
// it when its restore fails; once that run is gone no later run deletes it, whoever took it over,
// and no later restore makes a second VM of its name. A request whose answer was lost, a record of
// an older version and a record of another VRM hold to the same rule; the same VRM under another
// name of its address is the same VRM.
#include "cleanup_fixture.h"

#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/run_journal.h"
#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "testbed/cna_server/cna_faults.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace jobs_test {
namespace {

class Left_VMs_Test : public Restore_Cleanup_Test {
protected:
  // A restore of vm-beta into a new VM named `name`, as job `id`.
  std::string beta_restore(const std::string& id, const std::string& name,
                           const std::string& options = "{}", const std::string& host_id = std::string())
  {
    return definition(id, "restore", restore_source(entry("vm-beta", "i-00000002", BETA, name, "")), options,
                      30, host_id);
  }
  std::vector<std::string> beta_bytes() { return {snapshot_hashes(BETA).at("vol-b-nfs")}; }

  // The rerun is kept from making a second VM of the name: its entry fails with an alert that
  // names the VM, its address and the job that made it, and says what to do.
  void expect_in_the_way(const Agent_Run& run, const std::string& name, const std::string& uri,
                         const std::string& job_id)
  {
    EXPECT_EQ(text(run.summary(), "outcome"), "failed") << run.err();
    const std::string alerts = alerts_text(run.summary());
    EXPECT_EQ(alerts_naming(run.summary(), "was left half-made by a restore of job " + job_id), 1) << alerts;
    EXPECT_NE(alerts.find(uri), std::string::npos) << alerts;
    EXPECT_NE(alerts.find("'" + name + "'"), std::string::npos) << alerts;
    EXPECT_NE(alerts.find("not deleted, as it may be in use"), std::string::npos) << alerts;
    EXPECT_NE(alerts.find("Delete or rename it, then run the restore again"), std::string::npos) << alerts;
    EXPECT_EQ(vms_named(name), 1u) << "a second VM of the name";
    EXPECT_EQ(text(json_spirit::Value(vm_named(name)), "uri"), uri) << "the half-made VM went";
  }

  // The VMs the records of vm-beta's runs that are over still name.
  static std::vector<std::string> recorded_vms()
  {
    std::vector<std::string> out;
    for (const std::unique_ptr<fusioncompute::Run_Journal>& j : fusioncompute::Run_Journal::left_runs(BETA))
      for (const fusioncompute::Run_Journal::Entry& e : j->outstanding())
        if (e.kind == fusioncompute::Run_Journal::CREATED_VM)
          out.push_back(e.value);
    return out;
  }
};

TEST_F(Left_VMs_Test, a_finished_vm_survives_and_a_half_made_one_stands_until_deleted_by_hand)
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
  // second is being written.
  const std::string restore = definition(
      "cln-restore", "restore",
      restore_source(entry("vm-gamma", "i-00000003", GAMMA, "gamma-done", "") + "," +
                         entry("vm-gamma", "i-00000003", GAMMA, "gamma-half", ""),
                     "cln-r"),
      R"({"parallel_vms": 1, "parallel_vms_per_host": 1})");
  const std::string half_uri = kill_while_writing(restore, "gamma-half");
  ASSERT_FALSE(half_uri.empty());
  ASSERT_FALSE(vm_named("gamma-done").empty());
  EXPECT_EQ(disk_hashes(vm_named("gamma-done")), want) << "the first VM was not restored before the kill";

  // The next backup of the VM never deletes a VM: it names the half-made one.
  {
    Agent_Run backup({"run-job", definition("cln-backup", "backup", backup_source, "{}")});
    ASSERT_EQ(backup.wait(), 0) << backup.err();
    EXPECT_NE(backup.err().find("Delete it by hand"), std::string::npos) << backup.err();
    EXPECT_EQ(backup.err().find("Run that restore job again"), std::string::npos) << backup.err();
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

  // The rerun makes a new gamma-done, and no second gamma-half.
  {
    Agent_Run run({"run-job", restore});
    ASSERT_EQ(run.wait(), 1) << run.err();
    expect_in_the_way(run, "gamma-half", half_uri, "cln-restore");
  }
  EXPECT_EQ(vms_named("gamma-done"), 2u) << "the finished VM went, or the rerun made none";
  // Once the user has deleted it, the rerun restores it: one VM of each name more.
  delete_vm_by_hand(half_uri);
  {
    Agent_Run run({"run-job", restore});
    ASSERT_EQ(run.wait(), 0) << run.err();
  }
  EXPECT_EQ(vms_named("gamma-done"), 3u);
  EXPECT_EQ(vms_named("gamma-half"), 1u);
  const json_spirit::Object state = sim_state();
  for (const json_spirit::Value& v : state.at("vms").get_array())
    if (text(v, "name") == "gamma-done" || text(v, "name") == "gamma-half") {
      EXPECT_EQ(disk_hashes(v.get_obj()), want) << text(v, "name");
    }
  EXPECT_TRUE(live_servants().empty());
}

// The user takes the half-made VM over without renaming it: it survives the next restore of the
// backed-up VM, the next backup and the killed job run again.
TEST_F(Left_VMs_Test, a_half_made_vm_the_user_took_over_survives_every_later_run)
{
  enum class Takeover { restored_into, started_and_stopped };
  const struct {
    const char* what;
    Takeover how;
  } cases[] = {
      {"restored into as an existing VM", Takeover::restored_into},
      {"started and shut down", Takeover::started_and_stopped},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "take-" + std::to_string(n++);
    const std::string name = "beta-" + id;
    const std::string killed = beta_restore(id, name);
    const std::string uri = kill_while_writing(killed, name);
    ASSERT_FALSE(uri.empty());
    switch (c.how) {
    case Takeover::restored_into: {
      Agent_Run run({"run-job", definition(id + "-into", "restore",
                                           restore_source(entry("vm-beta", "i-00000002", BETA, name, uri)), "{}")});
      ASSERT_EQ(run.wait(), 0) << run.err();
      EXPECT_EQ(disk_hashes(vm_named(name)), beta_bytes());
      break;
    }
    case Takeover::started_and_stopped: {
      fusioncompute::FusionCompute_VCenter vc;
      std::string err;
      ASSERT_EQ(vc.login("127.0.0.1", world().vrm().http_port(), false, "admin",
                         testbed::stored_vrm_password("Admin@123").c_str(), &err),
                0)
          << err;
      fusioncompute::FusionCompute_VM vm;
      ASSERT_TRUE(vc.get_vm(uri, vm));
      ASSERT_TRUE(vc.start_vm(vm, nullptr, 60));
      ASSERT_TRUE(vc.get_vm(uri, vm));
      ASSERT_TRUE(vc.stop_vm(vm, nullptr, 60, false));
      break;
    }
    }
    {
      Agent_Run run({"run-job", beta_restore(id + "-again", name)});
      ASSERT_EQ(run.wait(), 1) << run.err();
      expect_in_the_way(run, name, uri, id);
    }
    {
      Agent_Run backup({"run-job", definition("take-backup", "backup", R"({"id": "res-r", "entries": [
          {"type": "VirtualMachine", "name": "vm-beta", "url": ")" + url("/vms/i-00000002") + R"("}]})", "{}")});
      ASSERT_EQ(backup.wait(), 0) << backup.err();
      EXPECT_NE(backup.err().find(uri), std::string::npos) << backup.err();
    }
    {
      Agent_Run run({"run-job", killed});
      ASSERT_EQ(run.wait(), 1) << run.err();
      expect_in_the_way(run, name, uri, id);
    }
    if (c.how == Takeover::restored_into) {
      EXPECT_EQ(disk_hashes(vm_named(name)), beta_bytes()) << "the user's restore was undone";
    }
  }
}

// The run that made a VM deletes it when its restore fails, trying again while VRM refuses for a
// while; a VM it cannot delete within its budget stays, and keeps later restores from making a
// second VM of its name until the user deletes it.
TEST_F(Left_VMs_Test, the_run_that_made_a_vm_deletes_it_and_tries_again_while_vrm_refuses)
{
  const struct {
    const char* what;
    int refusals;  // 0: every time
    bool deleted;
  } cases[] = {
      {"refused twice, then deleted", 2, true},
      {"refused for longer than the budget: it stays", 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "busy-" + std::to_string(n++);
    const std::string name = "beta-" + id;
    for (bool tls : {false, true}) {
      std::string why;
      const std::optional<testbed::cna::Fault> f = testbed::cna::parse_fault("op=write,kind=result,value=9,count=0", why);
      ASSERT_TRUE(f) << why;
      world().cna(tls).faults().add(*f);
    }
    ASSERT_TRUE(world().vrm().add_fault(R"({"action": "error", "method": "DELETE", "path": "/vms/i-[0-9]+$",
        "http_status": 500, "error_code": "10420001", "error_des": "ImageBusy: volume RBD image is busy",
        "count": )" + std::to_string(c.refusals) + "}"));
    const std::string restore = beta_restore(id, name, R"({"retry_max_retries": 0, "max_waiting_timeout": 5})");
    {
      Agent_Run run({"run-job", restore});
      ASSERT_EQ(run.wait(), 1) << run.err();
      EXPECT_NE(run.err().find("trying again"), std::string::npos) << run.err();
      EXPECT_EQ(vms_named(name), c.deleted ? 0u : 1u) << run.err();
      if (!c.deleted) {
        EXPECT_NE(run.err().find("RBD image is busy"), std::string::npos) << "the reason is named";
      }
    }
    ASSERT_TRUE(world().vrm().control("DELETE", "faults"));
    slow_writes(0);
    if (c.deleted)
      continue;
    const std::string uri = text(json_spirit::Value(vm_named(name)), "uri");
    {
      Agent_Run run({"run-job", restore});
      ASSERT_EQ(run.wait(), 1) << run.err();
      expect_in_the_way(run, name, uri, id);
    }
    delete_vm_by_hand(uri);
    {
      Agent_Run run({"run-job", restore});
      ASSERT_EQ(run.wait(), 0) << run.err();
    }
    EXPECT_EQ(vms_named(name), 1u);
    EXPECT_EQ(disk_hashes(vm_named(name)), beta_bytes());
  }
}

// VRM makes the VM but its answer never reaches the job: the job finds it by its name among the
// VMs that were not there before, and deletes it; a job killed right then leaves a record that
// keeps the rerun from making a second VM of the name.
TEST_F(Left_VMs_Test, a_lost_answer_to_create_vm_never_leads_to_a_second_vm)
{
  // A VM of that name that was there before is never taken for the one the job made.
  const std::string before_uri = [&] {
    Agent_Run run({"run-job", beta_restore("lost-before", "beta-lost")});
    EXPECT_EQ(run.wait(), 0) << run.err();
    return text(json_spirit::Value(vm_named("beta-lost")), "uri");
  }();
  ASSERT_FALSE(before_uri.empty());
  const std::string lose = R"({"action": "lose", "method": "POST", "path": "/sites/J0BS0001/vms$")";

  // Live: the job deletes what it made.
  ASSERT_TRUE(world().vrm().add_fault(lose + "}"));
  {
    Agent_Run run({"run-job", beta_restore("lost-live", "beta-lost")});
    ASSERT_EQ(run.wait(), 1) << run.err();
    EXPECT_NE(run.err().find("without its answer reaching this job"), std::string::npos) << run.err();
  }
  EXPECT_EQ(vms_named("beta-lost"), 1u) << "the VM made without an answer stayed, or the one before went";
  EXPECT_EQ(text(json_spirit::Value(vm_named("beta-lost")), "uri"), before_uri);
  const std::vector<std::string> recorded = recorded_vms();
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), before_uri), 0) << "a VM that was there before";
  ASSERT_TRUE(world().vrm().control("DELETE", "faults"));
  delete_vm_by_hand(before_uri);
  {
    Agent_Run run({"run-job", beta_restore("lost-live", "beta-lost")});
    ASSERT_EQ(run.wait(), 0) << run.err();
  }
  EXPECT_EQ(vms_named("beta-lost"), 1u);
  EXPECT_EQ(disk_hashes(vm_named("beta-lost")), beta_bytes());

  // Killed while it waits for the answer: the rerun finds the VM by its name and makes none.
  ASSERT_TRUE(world().vrm().add_fault(lose + R"(, "hold_ms": 60000})"));
  const std::string killed = beta_restore("lost-killed", "beta-lost-k");
  std::string made_uri;
  {
    Agent_Run run({"run-job", killed});
    for (int i = 0; i < 2400 && made_uri.empty(); ++i) {  // 60 s: a hang guard only
      made_uri = text(json_spirit::Value(vm_named("beta-lost-k")), "uri");
      if (made_uri.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_FALSE(made_uri.empty()) << run.err();
    ::kill(run.pid(), SIGKILL);
    run.wait(60);
  }
  ASSERT_TRUE(world().vrm().control("DELETE", "faults"));
  {
    Agent_Run run({"run-job", killed});
    ASSERT_EQ(run.wait(), 1) << run.err();
    expect_in_the_way(run, "beta-lost-k", made_uri, "lost-killed");
  }
  delete_vm_by_hand(made_uri);
  {
    Agent_Run run({"run-job", killed});
    ASSERT_EQ(run.wait(), 0) << run.err();
  }
  EXPECT_EQ(vms_named("beta-lost-k"), 1u);
  EXPECT_EQ(disk_hashes(vm_named("beta-lost-k")), beta_bytes());
}

// A record that an older version wrote names the VM by its address alone: a VM still there blocks
// a new VM of its name all the same.
TEST_F(Left_VMs_Test, an_older_versions_record_blocks_a_second_vm_of_its_name)
{
  const std::string restore = beta_restore("older", "beta-older");
  const std::string uri = kill_while_writing(restore, "beta-older");
  ASSERT_FALSE(uri.empty());
  // The killed run's file, as the older version wrote it: no VRM, no uuid, no name.
  const std::string runs = fusioncompute::vm_state_folder(BETA, false) + "/runs";
  int rewritten = 0;
  for (const auto& f : std::filesystem::directory_iterator(runs)) {
    std::ifstream in(f.path());
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (body.find("job\tolder\n") != 0)
      continue;
    std::ofstream(f.path(), std::ios::trunc) << "job\tolder\n+\tvm\t" << uri << "\t\n";
    ++rewritten;
  }
  ASSERT_EQ(rewritten, 1);
  {
    Agent_Run run({"run-job", restore});
    ASSERT_EQ(run.wait(), 1) << run.err();
    expect_in_the_way(run, "beta-older", uri, "older");
  }
  const std::vector<std::string> recorded = recorded_vms();
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), uri), 1);
}

// A record names the VRM its run went through by its sites: a restore through another VRM (other
// sites) neither drops it nor is kept from its work by it, and the record still holds on the
// first VRM.
TEST_F(Left_VMs_Test, a_record_of_one_vrm_is_left_alone_by_another)
{
  start_other_vrm();
  ASSERT_FALSE(HasFatalFailure());
  const std::string uri = kill_while_writing(beta_restore("vrm-one", "beta-vrm"), "beta-vrm");
  ASSERT_FALSE(uri.empty());
  // The same restore into the other VRM's site and datastore.
  const std::string other_site = std::string("urn:sites:") + OTHER_SITE;
  std::string into_other = restore_source(
      entry("vm-beta", "i-00000002", BETA, "beta-vrm", "",
            R"(, "volumes": [{"name": "disk-b-nfs", "uuid": ")" + sets_.at(BETA).volumes.at(0).uuid +
                R"(", "datastore_urn": ")" + other_site + R"(:datastores:ds-nfs"}])"));
  const std::string here = std::string("urn:sites:") + SITE + ":clusters:c1";
  into_other.replace(into_other.find(here), here.size(), other_site + ":clusters:c1");
  {
    Agent_Run run({"run-job", definition("vrm-two", "restore", into_other, "{}", 30, other_host_id())});
    ASSERT_EQ(run.wait(), 0) << run.err();
    EXPECT_NE(run.err().find("is left alone"), std::string::npos) << run.err();
  }
  json_spirit::Value other_state;
  ASSERT_TRUE(other_vrm().vrm().control("GET", "state", nullptr, &other_state));
  std::size_t made_there = 0;
  for (const json_spirit::Value& v : other_state.get_obj().at("vms").get_array())
    made_there += text(v, "name") == "beta-vrm" ? 1 : 0;
  EXPECT_EQ(made_there, 1u) << "the other VRM's restore made no VM";
  EXPECT_EQ(vms_named("beta-vrm"), 1u);
  const std::vector<std::string> recorded = recorded_vms();
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), uri), 1) << "the record went";
  {
    Agent_Run run({"run-job", beta_restore("vrm-one", "beta-vrm")});
    ASSERT_EQ(run.wait(), 1) << run.err();
    expect_in_the_way(run, "beta-vrm", uri, "vrm-one");
  }
}

// The account names the VRM by another name of its address ("localhost" for "127.0.0.1"): the
// same VRM, whose records hold as before, whether they name its sites (today) or only the
// address as the account spelt it (the version before).
TEST_F(Left_VMs_Test, the_same_vrm_under_another_name_keeps_its_records)
{
  const struct {
    const char* what;
    bool drop_sites;  // rewrite the record as the version before wrote it
  } cases[] = {
      {"a record that names the VRM's sites", false},
      {"a record that names its address only", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "spelt-" + std::to_string(n++);
    const std::string name = "beta-" + id;
    const std::string restore = beta_restore(id, name);
    const std::string uri = kill_while_writing(restore, name);
    ASSERT_FALSE(uri.empty());
    if (c.drop_sites) {
      int rewritten = 0;
      for (const auto& f : std::filesystem::directory_iterator(fusioncompute::vm_state_folder(BETA, false) + "/runs")) {
        std::ifstream in(f.path());
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t site = body.find("\nsite\t");
        if (body.find("job\t" + id + "\n") != 0 || site == std::string::npos)
          continue;
        body.erase(site + 1, body.find('\n', site + 1) - site);
        std::ofstream(f.path(), std::ios::trunc) << body;
        ++rewritten;
      }
      ASSERT_EQ(rewritten, 1);
    }
    set_vrm_host("localhost");
    {
      Agent_Run run({"run-job", restore});
      ASSERT_EQ(run.wait(), 1) << run.err();
      expect_in_the_way(run, name, uri, id);
    }
    {
      Agent_Run backup({"run-job", definition("spelt-backup", "backup", R"({"id": "res-r", "entries": [
          {"type": "VirtualMachine", "name": "vm-beta", "url": ")" + url("/vms/i-00000002") + R"("}]})", "{}")});
      ASSERT_EQ(backup.wait(), 0) << backup.err();
      EXPECT_NE(backup.err().find("Delete it by hand"), std::string::npos) << backup.err();
      EXPECT_NE(backup.err().find(uri), std::string::npos) << backup.err();
    }
    const std::vector<std::string> recorded = recorded_vms();
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), uri), 1) << "the record went";
    set_vrm_host("127.0.0.1");
    delete_vm_by_hand(uri);
  }
}

} // namespace
} // namespace jobs_test
