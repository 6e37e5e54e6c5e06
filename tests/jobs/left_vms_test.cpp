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
#include "platform/json/json_parser.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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
  // names the VM, its address and the job that made it, tells a killed run from one that ended
  // without deleting it, and says what to do.
  void expect_in_the_way(const Agent_Run& run, const std::string& name, const std::string& uri,
                         const std::string& job_id, bool ended = false)
  {
    EXPECT_EQ(text(run.summary(), "outcome"), "failed") << run.report();
    const std::string alerts = alerts_text(run.summary());
    EXPECT_EQ(alerts_naming(run.summary(), ended ? "was made by a restore of job " + job_id +
                                                       " that failed and could not delete it"
                                                 : "was left half-made by a restore of job " + job_id),
              1)
        << alerts;
    EXPECT_EQ(alerts.find(ended ? "did not end" : "could not delete it"), std::string::npos) << alerts;
    EXPECT_NE(alerts.find(uri), std::string::npos) << alerts;
    EXPECT_NE(alerts.find("'" + name + "'"), std::string::npos) << alerts;
    EXPECT_NE(alerts.find("as it may be in use"), std::string::npos) << alerts;
    EXPECT_NE(alerts.find("Delete or rename it, then run the restore again"), std::string::npos) << alerts;
    EXPECT_EQ(vms_named(name), 1u) << "a second VM of the name";
    EXPECT_EQ(text(json_spirit::Value(vm_named(name)), "uri"), uri) << "the half-made VM went";
  }

  // The values of `kind` that the records of `vm`'s runs that are over still hold.
  static std::vector<std::string> recorded(const char* kind = fusioncompute::Run_Journal::CREATED_VM,
                                           const std::string& vm = BETA)
  {
    std::vector<std::string> out;
    for (const std::unique_ptr<fusioncompute::Run_Journal>& j : fusioncompute::Run_Journal::left_runs(vm))
      for (const fusioncompute::Run_Journal::Entry& e : j->outstanding())
        if (e.kind == kind)
          out.push_back(e.value);
    return out;
  }
  static std::vector<std::string> recorded_vms() { return recorded(); }

  // The lines of a log that name `what`.
  static std::vector<std::string> lines_naming(const std::string& log, const std::string& what)
  {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find(what) != std::string::npos)
        out.push_back(line);
    return out;
  }

  // VRM's REST as the user reaches it.
  static void admin(fusioncompute::FusionCompute_VCenter& vc)
  {
    std::string err;
    ASSERT_EQ(vc.login("127.0.0.1", world().vrm().http_port(), false, "admin",
                       testbed::stored_vrm_password("Admin@123").c_str(), &err),
              0)
        << err;
  }
  static std::string uuid_of(const std::string& uri)
  {
    fusioncompute::FusionCompute_VCenter vc;
    admin(vc);
    fusioncompute::FusionCompute_VM vm;
    EXPECT_TRUE(vc.get_vm(uri, vm)) << uri;
    return vm.uuid();
  }
  // A VM the user makes by hand, with the disks of the VM at `like` (names and sizes), or of
  // vm-beta's backup when empty: as like a restore's VM as the user can make it but for the
  // request's token. Its URI.
  std::string make_vm_by_hand(const std::string& name, const std::string& like = std::string())
  {
    fusioncompute::FusionCompute_VCenter vc;
    admin(vc);
    std::vector<std::pair<std::string, int>> disks;
    if (like.empty()) {
      for (const FusionCompute_Backup_Set::Volume& v : sets_.at(BETA).volumes)
        disks.emplace_back(v.uuid, v.quantity);
    } else {
      fusioncompute::FusionCompute_VM vm;
      EXPECT_TRUE(vc.get_vm(like, vm));
      for (const fusioncompute::Volume_var& v : vm.volumes())
        disks.emplace_back(v->name, v->quantity);
    }
    std::string bodies;
    for (const auto& d : disks)
      bodies += std::string(bodies.empty() ? "" : ",") + R"({"diskName": ")" + d.first +
                R"(", "datastoreUrn": ")" + sets_.at(BETA).volumes.front().datastore_urn +
                R"(", "pciType": "VIRTIO", "sequenceNum": 1, "isThin": true, "quantityGB": )" +
                std::to_string(d.second) + "}";
    json_spirit::Value body;
    EXPECT_TRUE(json_spirit::read(R"({"name": ")" + name + R"(", "description": "made by hand",
        "location": ")" + sets_.at(BETA).location_urn + R"(", "autoBoot": false, "isBindingHost": false,
        "osOptions": {"osType": "Linux", "osVersion": 1},
        "vmConfig": {"cpu": {"quantity": 1}, "memory": {"quantityMB": 512},
                     "properties": {"bootFirmware": "BIOS"}, "disks": [)" + bodies + R"(], "nics": []}})",
                                  body));
    const std::shared_ptr<fusioncompute::Vrm> vrm = vc.vrm().lock();
    fusioncompute::Create_VM_Task task;
    EXPECT_TRUE(vrm && vrm->create_vm("/service/sites/J0BS0001/vms", body.get_obj(), task));
    EXPECT_TRUE(vrm && vrm->wait_task(task, nullptr, 60));
    return task.vm_uri;
  }
  // Waits (a hang guard only) until VRM holds a VM named `name`; its URI.
  std::string wait_for_vm(const std::string& name, const Agent_Run& run)
  {
    std::string uri;
    for (int i = 0; i < 2400 && uri.empty(); ++i) {  // 60 s: a hang guard only
      uri = text(json_spirit::Value(vm_named(name)), "uri");
      if (uri.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_FALSE(uri.empty()) << run.report();
    return uri;
  }
  // The backup resources VRM holds on these volumes.
  int resources_on(const std::vector<std::string>& volumes)
  {
    int n = 0;
    const json_spirit::Object state_now = sim_state();
    for (const json_spirit::Value& r : state_now.at("resources").get_array())
      for (const std::string& vol : volumes)
        n += text(r, "uri").find("/volumes/" + vol + "/") != std::string::npos ? 1 : 0;
    return n;
  }
  // After the user deleted the half-made VM at uri: a backup of vm-beta (definition def) releases
  // what the killed servant held on the VM's volumes, and neither the VM's record nor the
  // servant's stays.
  void expect_a_backup_releases_all(const std::string& def, const std::string& uri,
                                    const std::string& uuid, const std::vector<std::string>& volumes)
  {
    {
      Agent_Run backup({"run-job", definition(def, "backup", R"({"id": "res-r", "entries": [
          {"type": "VirtualMachine", "name": "vm-beta", "url": ")" + url("/vms/i-00000002") + R"("}]})", "{}")});
      ASSERT_EQ(backup.wait(), 0) << backup.report();
    }
    EXPECT_EQ(resources_on(volumes), 0) << "a backup resource of the deleted VM stayed in VRM";
    const std::vector<std::string> left = recorded_vms();
    EXPECT_EQ(std::count(left.begin(), left.end(), uri), 0) << "the deleted VM's record stayed";
    EXPECT_TRUE(fusioncompute::Run_Journal::left_runs(uuid).empty()) << "the killed servant's record stayed";
  }
  // The digests of vm-alpha's backed-up disks, in the order of its volumes.
  std::vector<std::string> alpha_bytes()
  {
    std::vector<std::string> out;
    const std::map<std::string, std::string> h = snapshot_hashes(ALPHA);
    for (const FusionCompute_Backup_Set::Volume& v : sets_.at(ALPHA).volumes)
      out.push_back(h.at(last_segment(v.urn)));
    return out;
  }
};

TEST_F(Left_VMs_Test, a_finished_vm_survives_and_a_half_made_one_stands_until_deleted_by_hand)
{
  const std::string backup_source = R"({"id": "cln-r", "entries": [
      {"type": "VirtualMachine", "name": "vm-gamma", "url": ")" + url("/vms/i-00000003") + R"("}]})";
  {
    Agent_Run backup({"run-job", definition("cln-backup", "backup", backup_source, "{}")});
    ASSERT_EQ(backup.wait(), 0) << backup.report();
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
    ASSERT_EQ(backup.wait(), 0) << backup.report();
    EXPECT_NE(backup.err().find("Delete it by hand"), std::string::npos) << backup.report();
    EXPECT_NE(backup.err().find("rename it: either settles it"), std::string::npos) << backup.report();
    EXPECT_EQ(backup.err().find("Run that restore job again"), std::string::npos) << backup.report();
    EXPECT_NE(backup.err().find(half_uri), std::string::npos) << backup.report();
  }
  // Nor does a restore over the original.
  {
    const std::string over = definition(
        "cln-over", "restore",
        restore_source(entry("vm-gamma", "i-00000003", GAMMA, "vm-gamma", "/service/sites/J0BS0001/vms/i-00000003"),
                       "cln-r"),
        "{}");
    Agent_Run run({"run-job", over});
    ASSERT_EQ(run.wait(), 0) << run.report();
  }
  EXPECT_EQ(vms_named("gamma-done"), 1u);
  EXPECT_EQ(vms_named("gamma-half"), 1u);

  // The rerun makes a new gamma-done, and no second gamma-half.
  {
    Agent_Run run({"run-job", restore});
    ASSERT_EQ(run.wait(), 1) << run.report();
    expect_in_the_way(run, "gamma-half", half_uri, "cln-restore");
  }
  EXPECT_EQ(vms_named("gamma-done"), 2u) << "the finished VM went, or the rerun made none";
  // Once the user has deleted it, the rerun restores it: one VM of each name more.
  delete_vm_by_hand(half_uri);
  {
    Agent_Run run({"run-job", restore});
    ASSERT_EQ(run.wait(), 0) << run.report();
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
// backed-up VM, the next backup and the killed job run again. Restored into in full as an existing
// target, it is finished: no longer recorded, and no alert calls it half-made.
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
      ASSERT_EQ(run.wait(), 0) << run.report();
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
    const bool finished = c.how == Takeover::restored_into;
    {
      Agent_Run run({"run-job", beta_restore(id + "-again", name)});
      ASSERT_EQ(run.wait(), finished ? 0 : 1) << run.report();
      if (finished) {
        EXPECT_EQ(alerts_naming(run.summary(), "half-made"), 0) << alerts_text(run.summary());
        EXPECT_EQ(vms_named(name), 2u) << "no VM made beside the finished one";
        const std::vector<std::string> left = recorded_vms();
        EXPECT_EQ(std::count(left.begin(), left.end(), uri), 0) << "a finished VM is still recorded";
      } else {
        expect_in_the_way(run, name, uri, id);
      }
    }
    {
      Agent_Run backup({"run-job", definition("take-backup", "backup", R"({"id": "res-r", "entries": [
          {"type": "VirtualMachine", "name": "vm-beta", "url": ")" + url("/vms/i-00000002") + R"("}]})", "{}")});
      ASSERT_EQ(backup.wait(), 0) << backup.report();
      EXPECT_EQ(backup.err().find(uri) != std::string::npos, !finished) << backup.report();
    }
    {
      Agent_Run run({"run-job", killed});
      ASSERT_EQ(run.wait(), finished ? 0 : 1) << run.report();
      if (!finished)
        expect_in_the_way(run, name, uri, id);
    }
    EXPECT_FALSE(vm_named(name).empty());
    bool survived = false;
    const json_spirit::Object state_now = sim_state();
    for (const json_spirit::Value& v : state_now.at("vms").get_array())
      survived = survived || text(v, "uri") == uri;
    EXPECT_TRUE(survived) << "the user's VM went";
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
    ASSERT_TRUE(world().vrm().add_fault(R"({"action": "error", "method": "DELETE", "path": "/vms/i-[0-9A-F]+$",
        "http_status": 500, "error_code": "10420001", "error_des": "ImageBusy: volume RBD image is busy",
        "count": )" + std::to_string(c.refusals) + "}"));
    const std::string restore = beta_restore(id, name, R"({"retry_max_retries": 0, "max_waiting_timeout": 5})");
    {
      Agent_Run run({"run-job", restore});
      ASSERT_EQ(run.wait(), 1) << run.report();
      EXPECT_NE(run.err().find("trying again"), std::string::npos) << run.report();
      EXPECT_EQ(vms_named(name), c.deleted ? 0u : 1u) << run.report();
      if (!c.deleted) {
        EXPECT_NE(run.err().find("RBD image is busy"), std::string::npos) << "the reason is named";
        // The operator reads it in the entry's alert, not only in the log.
        const std::string alerts = alerts_text(run.summary());
        EXPECT_EQ(alerts_naming(run.summary(), "could not be deleted ("), 1) << alerts;
        EXPECT_NE(alerts.find("RBD image is busy"), std::string::npos) << alerts;
        EXPECT_NE(alerts.find("delete it by hand"), std::string::npos) << alerts;
        EXPECT_NE(alerts.find("\"" + name + "\""), std::string::npos) << alerts;
      }
    }
    ASSERT_TRUE(world().vrm().control("DELETE", "faults"));
    slow_writes(0);
    if (c.deleted)
      continue;
    const std::string uri = text(json_spirit::Value(vm_named(name)), "uri");
    {
      Agent_Run run({"run-job", restore});
      ASSERT_EQ(run.wait(), 1) << run.report();
      expect_in_the_way(run, name, uri, id, true);
    }
    delete_vm_by_hand(uri);
    {
      Agent_Run run({"run-job", restore});
      ASSERT_EQ(run.wait(), 0) << run.report();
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
    EXPECT_EQ(run.wait(), 0) << run.report();
    return text(json_spirit::Value(vm_named("beta-lost")), "uri");
  }();
  ASSERT_FALSE(before_uri.empty());
  const std::string lose = R"({"action": "lose", "method": "POST", "path": "/sites/J0BS0001/vms$")";

  // Live: the job deletes what it made.
  ASSERT_TRUE(world().vrm().add_fault(lose + "}"));
  {
    Agent_Run run({"run-job", beta_restore("lost-live", "beta-lost")});
    ASSERT_EQ(run.wait(), 1) << run.report();
    EXPECT_NE(run.err().find("without its answer reaching this job"), std::string::npos) << run.report();
  }
  EXPECT_EQ(vms_named("beta-lost"), 1u) << "the VM made without an answer stayed, or the one before went";
  EXPECT_EQ(text(json_spirit::Value(vm_named("beta-lost")), "uri"), before_uri);
  const std::vector<std::string> recorded = recorded_vms();
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), before_uri), 0) << "a VM that was there before";
  ASSERT_TRUE(world().vrm().control("DELETE", "faults"));
  delete_vm_by_hand(before_uri);
  {
    Agent_Run run({"run-job", beta_restore("lost-live", "beta-lost")});
    ASSERT_EQ(run.wait(), 0) << run.report();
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
    ASSERT_FALSE(made_uri.empty()) << run.report();
    ::kill(run.pid(), SIGKILL);
    run.wait(60);
  }
  ASSERT_TRUE(world().vrm().control("DELETE", "faults"));
  {
    Agent_Run run({"run-job", killed});
    ASSERT_EQ(run.wait(), 1) << run.report();
    expect_in_the_way(run, "beta-lost-k", made_uri, "lost-killed");
  }
  delete_vm_by_hand(made_uri);
  {
    Agent_Run run({"run-job", killed});
    ASSERT_EQ(run.wait(), 0) << run.report();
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
    ASSERT_EQ(run.wait(), 1) << run.report();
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
    ASSERT_EQ(run.wait(), 0) << run.report();
    EXPECT_NE(run.err().find("is left alone"), std::string::npos) << run.report();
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
    ASSERT_EQ(run.wait(), 1) << run.report();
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
      ASSERT_EQ(run.wait(), 1) << run.report();
      expect_in_the_way(run, name, uri, id);
    }
    {
      Agent_Run backup({"run-job", definition("spelt-backup", "backup", R"({"id": "res-r", "entries": [
          {"type": "VirtualMachine", "name": "vm-beta", "url": ")" + url("/vms/i-00000002") + R"("}]})", "{}")});
      ASSERT_EQ(backup.wait(), 0) << backup.report();
      EXPECT_NE(backup.err().find("Delete it by hand"), std::string::npos) << backup.report();
      EXPECT_NE(backup.err().find(uri), std::string::npos) << backup.report();
    }
    const std::vector<std::string> recorded = recorded_vms();
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), uri), 1) << "the record went";
    set_vrm_host("127.0.0.1");
    delete_vm_by_hand(uri);
  }
}

// VRM makes the VM but holds its answer; meanwhile a VM of the same name is made, by the user
// through VRM's REST or by another restore that finishes. When the answer is lost, the job deletes
// only the VM proven its own (its token, its disks); the other VM survives, unnamed in any alert.
TEST_F(Left_VMs_Test, a_vm_of_the_name_made_while_the_answer_is_held_survives)
{
  enum class Other { by_hand, another_restore };
  const struct {
    const char* what;
    Other other;
  } cases[] = {
      {"made by hand through VRM's REST", Other::by_hand},
      {"made and finished by a restore of another VM", Other::another_restore},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "held-" + std::to_string(n++);
    const std::string name = "beta-" + id;
    const std::string release = root_dir() + "/release-" + id;
    ASSERT_TRUE(world().vrm().add_fault(R"({"action": "lose", "method": "POST", "path": "/sites/J0BS0001/vms$",
        "hold_ms": 120000, "release_file": ")" + release + R"("})"));
    std::string own;
    std::string other;
    {
      Agent_Run run({"run-job", beta_restore(id, name)});
      own = wait_for_vm(name, run);
      ASSERT_FALSE(own.empty());
      if (c.other == Other::by_hand) {
        other = make_vm_by_hand(name, own);
      } else {
        Agent_Run alpha({"run-job", definition(id + "-alpha", "restore",
                                               restore_source(entry("vm-alpha", "i-00000001", ALPHA, name, "")),
                                               "{}")});
        EXPECT_EQ(alpha.wait(), 0) << alpha.report();
        const json_spirit::Object state_now = sim_state();
        for (const json_spirit::Value& v : state_now.at("vms").get_array())
          if (text(v, "name") == name && text(v, "uri") != own)
            other = text(v, "uri");
      }
      ASSERT_FALSE(other.empty());
      std::ofstream(release) << "go\n";
      ASSERT_EQ(run.wait(), 1) << run.report();
      EXPECT_NE(run.err().find("VRM made VM[" + name + "] at " + own + " without its answer"), std::string::npos)
          << run.report();
      EXPECT_FALSE(lines_naming(run.err(), other).empty()) << "what was found and left alone is not said";
    for (const std::string& line : lines_naming(run.err(), other)) {
      EXPECT_NE(line.find("it is left alone"), std::string::npos) << line;
    }
      EXPECT_EQ(alerts_naming(run.summary(), other), 0) << alerts_text(run.summary());
      EXPECT_EQ(alerts_naming(run.summary(), "VRM's answer to the request was lost"), 1) << alerts_text(run.summary());
    }
    ASSERT_TRUE(world().vrm().control("DELETE", "faults"));
    EXPECT_EQ(vms_named(name), 1u);
    EXPECT_EQ(text(json_spirit::Value(vm_named(name)), "uri"), other) << "the other VM went, or the job's stayed";
    if (c.other == Other::another_restore) {
      EXPECT_EQ(disk_hashes(vm_named(name)), alpha_bytes());
    }
    const std::vector<std::string> left = recorded_vms();
    EXPECT_EQ(std::count(left.begin(), left.end(), own) + std::count(left.begin(), left.end(), other), 0);
    // Nothing calls the survivor half-made later either.
    Agent_Run rerun({"run-job", beta_restore(id, name)});
    ASSERT_EQ(rerun.wait(), 0) << rerun.report();
    EXPECT_EQ(vms_named(name), 2u);
  }
}

// VRM never carries the request out (the connection drops before it reads it); the user then makes
// a VM of that name by hand. That VM is neither deleted nor named in a warning or alert; the record
// of the request blocks nothing and goes at the next run.
TEST_F(Left_VMs_Test, a_vm_made_by_hand_after_a_request_vrm_never_carried_out_is_left_alone)
{
  const std::string name = "beta-never";
  ASSERT_TRUE(world().vrm().add_fault(R"({"action": "drop", "method": "POST", "path": "/sites/J0BS0001/vms$"})"));
  {
    Agent_Run run({"run-job", beta_restore("never", name)});
    ASSERT_EQ(run.wait(), 1) << run.report();
    EXPECT_EQ(alerts_naming(run.summary(), "VRM's answer to the request was lost"), 1) << alerts_text(run.summary());
  }
  ASSERT_TRUE(world().vrm().control("DELETE", "faults"));
  EXPECT_EQ(vms_named(name), 0u);
  EXPECT_EQ(recorded(fusioncompute::Run_Journal::VM_REQUEST), std::vector<std::string>{name})
      << "VRM may still make it: the request stays recorded for now";
  const std::string by_hand = make_vm_by_hand(name);
  {
    Agent_Run backup({"run-job", definition("never-backup", "backup", R"({"id": "res-r", "entries": [
        {"type": "VirtualMachine", "name": "vm-beta", "url": ")" + url("/vms/i-00000002") + R"("}]})", "{}")});
    ASSERT_EQ(backup.wait(), 0) << backup.report();
    // Named only where the log says what was found and why it was left alone.
    for (const std::string& line : lines_naming(backup.err(), by_hand)) {
      EXPECT_NE(line.find("it is left alone"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(recorded(fusioncompute::Run_Journal::VM_REQUEST).empty()) << "the request's record stayed";
  {
    Agent_Run run({"run-job", beta_restore("never", name)});
    ASSERT_EQ(run.wait(), 0) << run.report();
    EXPECT_EQ(alerts_naming(run.summary(), by_hand), 0) << alerts_text(run.summary());
  }
  EXPECT_EQ(vms_named(name), 2u);
  bool kept = false;
  const json_spirit::Object state_now = sim_state();
  for (const json_spirit::Value& v : state_now.at("vms").get_array())
    kept = kept || text(v, "uri") == by_hand;
  EXPECT_TRUE(kept) << "the user's VM went";
}

// A record of the backed-up VM that another process holds (as a backup holds what it settles) is
// waited for: let go, the restore applies the rules and is kept off the half-made VM's name; held
// past the wait, the entry fails with an alert that names the job holding it and the record's
// job. The killed job's own definition run again is another run: it waits the same way. No
// second VM either way.
TEST_F(Left_VMs_Test, a_record_held_by_another_process_is_waited_for_then_blocks)
{
  const struct {
    const char* what;
    bool let_go;
    bool same_job;     // the killed job's definition is run again
    bool backup_lock;  // the holder holds the VM's lock as a backup does, as job "hold-backup"
  } cases[] = {
      {"let go while the restore waits", true, false, false},
      {"held past the waiting time", false, false, false},
      {"the same job run again while a backup holds the killed run's record", false, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "hold-" + std::to_string(n++);
    const std::string name = "beta-" + id;
    const std::string uri = kill_while_writing(beta_restore(id, name), name);
    ASSERT_FALSE(uri.empty());
    // This process plays the other run: it holds the killed run's record.
    std::vector<std::unique_ptr<fusioncompute::Run_Journal>> held = fusioncompute::Run_Journal::left_runs(BETA);
    ASSERT_FALSE(held.empty());
    fusioncompute::VM_Lock lock;
    if (c.backup_lock)
      ASSERT_TRUE(lock.acquire(BETA, "hold-backup", 0));
    const std::string holder = c.backup_lock ? "hold-backup" : id;
    Agent_Run run({"run-job", beta_restore(c.same_job ? id : id + "-again", name, R"({"max_waiting_timeout": 60})")});
    if (c.let_go) {
      bool waiting = false;
      for (int i = 0; i < 2400 && !waiting; ++i) {  // 60 s: a hang guard only
        waiting = run.err().find("is held by job " + holder + "; waiting") != std::string::npos;
        if (!waiting)
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      EXPECT_TRUE(waiting) << run.report();
      held.clear();
    }
    ASSERT_EQ(run.wait(), 1) << run.report();
    if (c.let_go) {
      expect_in_the_way(run, name, uri, id);
    } else {
      EXPECT_EQ(alerts_naming(run.summary(), "a record of a run of job " + id + " on the backed-up VM that may "
                                             "name a VM '" + name + "' is held by job " + holder +
                                             ", which did not let go of it"),
                1)
          << alerts_text(run.summary());
    }
    EXPECT_EQ(vms_named(name), 1u) << "a second VM of the name";
    held.clear();
  }
}

// The user deletes the half-made VM by hand before any run comes: the next backup of the backed-up
// VM still releases the backup resource the killed servant held on its volume, and no record stays.
TEST_F(Left_VMs_Test, a_half_made_vm_deleted_by_hand_leaves_no_resource_and_no_record)
{
  const std::string name = "beta-gone";
  const std::string uri = kill_while_writing(beta_restore("gone", name), name);
  ASSERT_FALSE(uri.empty());
  const std::string uuid = uuid_of(uri);
  std::vector<std::string> volumes;
  const json_spirit::Object half = vm_named(name);
  for (const json_spirit::Value& v : half.at("volumes").get_array())
    volumes.push_back(v.get_str());
  ASSERT_GT(resources_on(volumes), 0) << "the killed servant held no resource";
  delete_vm_by_hand(uri);
  expect_a_backup_releases_all("gone-backup", uri, uuid, volumes);
}

// The servant writing into the VM the job made is killed, and its record on that VM does not read
// (a folder stands at its name): the record may list a backup resource, which VRM would keep once
// the VM is gone. The job keeps the VM and its record of it, and the entry's alert names the VM and
// why. Once the record reads again and the user has deleted the VM, a backup releases the resource
// and the record goes.
TEST_F(Left_VMs_Test, the_runs_own_vm_is_kept_while_the_records_on_it_do_not_read)
{
  const std::string name = "beta-records-unread";
  slow_writes(1500);
  world().vrm().clear_log();
  std::string uri;
  std::string uuid;
  std::string record;
  std::string aside;
  std::vector<std::string> volumes;
  {
    Agent_Run run({"run-job", beta_restore("records-unread", name)});
    for (int i = 0; i < 2400 && !resource_asked_for(name); ++i)  // 60 s: a hang guard only
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    uri = text(json_spirit::Value(vm_named(name)), "uri");
    ASSERT_FALSE(uri.empty()) << run.report();
    const json_spirit::Object made = vm_named(name);
    for (const json_spirit::Value& v : made.at("volumes").get_array())
      volumes.push_back(v.get_str());
    uuid = uuid_of(uri);
    // The servant's record on the VM goes aside (the servant keeps writing to it), a folder in
    // its place.
    const std::string runs = fusioncompute::vm_state_folder(uuid, false) + "/runs";
    for (const auto& f : std::filesystem::directory_iterator(runs))
      if (f.path().filename().string()[0] != '.')
        record = f.path().string();
    ASSERT_FALSE(record.empty()) << "the servant recorded nothing on the VM";
    aside = runs + ".aside";  // out of the runs folder, where no look sees it
    std::filesystem::rename(record, aside);
    ASSERT_TRUE(std::filesystem::create_directory(record));
    const std::vector<pid_t> servants = live_servants();
    ASSERT_EQ(servants.size(), 1u);
    ::kill(servants.front(), SIGKILL);
    ASSERT_EQ(run.wait(), 1) << run.report();
    slow_writes(0);
    const std::string alerts = alerts_text(run.summary());
    EXPECT_EQ(alerts_naming(run.summary(), "the VM made at " + uri + " is kept: the run records on it could not "
                                           "all be read ("),
              1)
        << alerts;
    EXPECT_NE(alerts.find(record), std::string::npos) << alerts;
    EXPECT_NE(alerts.find("\"" + name + "\""), std::string::npos) << alerts;
  }
  EXPECT_EQ(vms_named(name), 1u) << "the VM went while the records on it did not read";
  EXPECT_GT(resources_on(volumes), 0) << "the killed servant held no resource";
  const std::vector<std::string> kept = recorded_vms();
  EXPECT_EQ(std::count(kept.begin(), kept.end(), uri), 1) << "the record of the kept VM went";

  std::filesystem::remove(record);
  std::filesystem::rename(aside, record);
  delete_vm_by_hand(uri);
  expect_a_backup_releases_all("records-unread-backup", uri, uuid, volumes);
}

// The restore servant cannot write the VM's "restored" mark: it says so, the job strikes the VM off
// its record itself, and a later restore of the same name is not kept off it.
TEST_F(Left_VMs_Test, a_restored_vm_whose_mark_cannot_be_written_is_still_finished)
{
  const std::string name = "beta-unmarked";
  slow_writes(1500);
  world().vrm().clear_log();
  std::string uri;
  {
    Agent_Run run({"run-job", beta_restore("unmarked", name)});
    for (int i = 0; i < 2400 && !resource_asked_for(name); ++i)  // 60 s: a hang guard only
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    uri = text(json_spirit::Value(vm_named(name)), "uri");
    ASSERT_FALSE(uri.empty()) << run.report();
    // A folder where the mark would go: no file can be written there.
    std::filesystem::create_directories(fusioncompute::vm_state_folder(uuid_of(uri), true) + "/restored");
    slow_writes(0);
    ASSERT_EQ(run.wait(), 0) << run.report();
    EXPECT_NE(run.err().find("The VM " + name + "("), std::string::npos) << run.report();
    EXPECT_NE(run.err().find("is restored, but the mark that says so cannot be written"), std::string::npos)
        << run.report();
  }
  const std::vector<std::string> left = recorded_vms();
  EXPECT_EQ(std::count(left.begin(), left.end(), uri), 0) << "the finished VM is still recorded";
  {
    Agent_Run run({"run-job", beta_restore("unmarked-again", name)});
    ASSERT_EQ(run.wait(), 0) << run.report();
  }
  EXPECT_EQ(vms_named(name), 2u);
  EXPECT_EQ(disk_hashes(vm_named(name)), beta_bytes());
}

// Run records of the backed-up VM that do not read may name any VM: a restore into a new VM makes
// none while they do not read, and the entry's alert says why; a backup of the VM goes on.
TEST_F(Left_VMs_Test, records_that_do_not_read_keep_a_restore_from_making_a_vm)
{
  const struct {
    const char* what;
    const char* planted;  // in the backed-up VM's state folder
    const char* why;      // in the alert
    bool backup_runs;     // a backup of the VM succeeds meanwhile (it cannot record without its runs folder)
  } cases[] = {
      {"a folder where a record is", "runs/r-folder", "it is not a regular file", true},
      {"a file where the runs folder is", "runs", "it is not a folder", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "beta-unread-" + std::to_string(n++);
    const std::string planted = fusioncompute::vm_state_folder(BETA, true) + "/" + c.planted;
    if (std::string(c.planted) == "runs") {
      std::filesystem::create_directories(planted);
      std::filesystem::rename(planted, planted + ".aside");
      ASSERT_TRUE(std::ofstream(planted) << "not a folder\n");
    } else {
      ASSERT_TRUE(std::filesystem::create_directories(planted));
    }
    {
      Agent_Run run({"run-job", beta_restore("unread", name)});
      ASSERT_EQ(run.wait(), 1) << run.report();
      const std::string alerts = alerts_text(run.summary());
      EXPECT_EQ(alerts_naming(run.summary(), "the run records of the backed-up VM cannot all be read ("), 1)
          << alerts;
      EXPECT_NE(alerts.find(c.why), std::string::npos) << alerts;
      EXPECT_NE(alerts.find("'" + name + "'"), std::string::npos) << alerts;
      EXPECT_EQ(vms_named(name), 0u) << "a VM was made while the records did not read";
    }
    if (c.backup_runs) {
      Agent_Run backup({"run-job", definition("unread-backup", "backup", R"({"id": "res-r", "entries": [
          {"type": "VirtualMachine", "name": "vm-beta", "url": ")" + url("/vms/i-00000002") + R"("}]})", "{}")});
      ASSERT_EQ(backup.wait(), 0) << backup.report();
      EXPECT_NE(backup.err().find(planted), std::string::npos) << "the backup did not log it\n" << backup.report();
    }
    std::filesystem::remove_all(planted);
    if (std::string(c.planted) == "runs")
      std::filesystem::rename(planted + ".aside", planted);
  }
}

// An entry whose VM is not made names why in its alert: VRM's refusal, or a lost answer (whether
// VRM made the VM, which the job then deleted, or never carried the request out).
TEST_F(Left_VMs_Test, the_alert_of_an_entry_whose_vm_was_not_made_names_why)
{
  const char* const create = R"("method": "POST", "path": "/sites/J0BS0001/vms$", )";
  const struct {
    const char* what;
    const char* on;  // the request the fault is on
    const char* fault;
    const char* reason;
  } cases[] = {
      {"VRM refuses", create,
       R"("action": "error", "http_status": 500, "error_code": "10300042", "error_des": "quota exceeded")",
       "VRM refused to make it (10300042: quota exceeded)"},
      {"VRM makes it, the answer is lost", create, R"("action": "lose")", "VRM's answer to the request was lost"},
      {"VRM never reads the request", create, R"("action": "drop")", "VRM's answer to the request was lost"},
      {"VRM's sites do not read", R"("method": "GET", "path": "/service/sites$", )",
       R"("action": "error", "http_status": 500, "count": 0)",
       "the sites of VRM do not read, so the run record of the restore cannot name its VRM"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "beta-why-" + std::to_string(n++);
    ASSERT_TRUE(world().vrm().add_fault(std::string("{") + c.on + c.fault + "}"));
    Agent_Run run({"run-job", beta_restore("why", name)});
    ASSERT_EQ(run.wait(), 1) << run.report();
    ASSERT_TRUE(world().vrm().control("DELETE", "faults"));
    const json_spirit::Value summary = run.summary();
    bool found = false;
    for (const json_spirit::Value& a : summary.get_obj().at("alerts").get_array()) {
      const json_spirit::Array& params = a.get_obj().at("params").get_array();
      found = found || (params.size() == 2 && params[0].get_str() == name &&
                        params[1].get_str().find(c.reason) == 0);
    }
    EXPECT_TRUE(found) << alerts_text(summary);
    EXPECT_EQ(vms_named(name), 0u);
  }
}

} // namespace
} // namespace jobs_test
