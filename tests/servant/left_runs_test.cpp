// The clean-up of VMs that a restore made and never finished: deleted only by a run of a restore,
// only while the VM at the recorded address is still the VM that was made (its uuid and name,
// stopped) and not finished; any doubt keeps the VM and its record. Only "not found" drops a
// record without a removal; a deletion VRM refuses for a while is tried again.
#include "vm_restore_fixture.h"

#include "backup/fusioncompute/agent/common/restored_mark.h"
#include "backup/fusioncompute/agent/common/run_journal.h"
#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "backup/fusioncompute/agent/resource/left_runs.h"
#include "platform/json/json_parser.h"

#include <filesystem>

namespace servant_test {
namespace {

using fusioncompute::Left_Run_Cleaner;
using fusioncompute::Run_Journal;

class Left_Runs_Test : public VM_Restore_Test {
protected:
  // A stopped VM without disks, as a restore would have begun it; its URI.
  std::string make_vm(const std::string& name)
  {
    json_spirit::Value body;
    EXPECT_TRUE(json_spirit::read(R"({"name": ")" + name + R"(", "location": "urn:sites:4F1E2D3C:hosts:h1",
        "autoBoot": false, "isBindingHost": false, "osOptions": {"osType": "Linux", "osVersion": 1},
        "vmConfig": {"cpu": {"quantity": 1}, "memory": {"quantityMB": 512},
                     "properties": {"bootFirmware": "BIOS"}, "disks": [], "nics": []}})",
                                  body));
    const std::shared_ptr<fusioncompute::Vrm> vrm = vc_.vrm().lock();
    fusioncompute::Create_VM_Task task;
    EXPECT_TRUE(vrm && vrm->create_vm("/service/sites/4F1E2D3C/vms", body.get_obj(), task))
        << all_log_text();
    EXPECT_TRUE(vrm && vrm->wait_task(task, nullptr, 60)) << all_log_text();
    return task.vm_uri;
  }

  fusioncompute::FusionCompute_VM vm_at(const std::string& uri)
  {
    fusioncompute::FusionCompute_VM vm;
    EXPECT_TRUE(vc_.get_vm(uri, vm)) << all_log_text();
    return vm;
  }

  // What a killed restore of `source` left: the VM recorded with `extra`.
  void record_killed_restore(const std::string& source, const std::string& uri, const std::string& extra)
  {
    Run_Journal killed;
    ASSERT_TRUE(killed.open(source, "restore-def"));
    ASSERT_TRUE(killed.add(Run_Journal::CREATED_VM, uri, extra));
    killed.close();  // outstanding: the file stays, as a kill leaves it
  }

  // The VM still recorded in the runs of `source` that are over.
  std::vector<std::string> recorded_vms(const std::string& source)
  {
    std::vector<std::string> out;
    for (const std::unique_ptr<Run_Journal>& j : Run_Journal::left_runs(source))
      for (const Run_Journal::Entry& e : j->outstanding())
        if (e.kind == Run_Journal::CREATED_VM)
          out.push_back(e.value);
    return out;
  }

  fusioncompute::VM_Backup_Param param_ = params(VM1, false);
};

TEST_F(Left_Runs_Test, a_made_vm_goes_only_while_it_is_still_the_vm_that_was_made)
{
  login_or_fail();
  param_.retry_.max_waiting_timeout = 20;
  enum class Change { none, renamed, started, other_uuid, finished, gone, lookup_fails };
  struct Case {
    const char* what;
    Change change;
    bool deleted;        // the VM is gone after the clean-up
    bool record_stays;   // its record stays for the next run
    const char* log;     // a line that says why
  } cases[] = {
      {"untouched and stopped: deleted", Change::none, true, false,
       "that a restore which did not end made."},
      {"renamed since: the user's", Change::renamed, false, true, "is now named"},
      {"started since: the user's", Change::started, false, true, "is not stopped"},
      {"another VM at the address", Change::other_uuid, false, true, "not the VM"},
      {"its restore finished", Change::finished, false, false, "was restored to its end"},
      {"deleted by hand: the record goes", Change::gone, true, false, "is gone already"},
      {"VRM's lookup fails: kept for the next run", Change::lookup_fails, false, true,
       "Failed to look up the VM"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = "src-left-" + std::to_string(n++);
    const std::string name = "made-" + source;
    const std::string uri = make_vm(name);
    const fusioncompute::FusionCompute_VM vm = vm_at(uri);
    std::string extra = Left_Run_Cleaner::created_vm_extra(vm.uuid(), name);
    switch (c.change) {
    case Change::none: break;
    case Change::renamed: extra = Left_Run_Cleaner::created_vm_extra(vm.uuid(), "restore-name"); break;
    case Change::started: ASSERT_TRUE(vc_.start_vm(vm, nullptr, 60)); break;
    case Change::other_uuid: extra = Left_Run_Cleaner::created_vm_extra("another-uuid", name); break;
    case Change::finished: ASSERT_TRUE(fusioncompute::mark_restored(vm.uuid(), "restore-def")); break;
    case Change::gone: delete_vm(uri); break;
    case Change::lookup_fails:
      fault(R"({"action": "error", "method": "GET", "path": ")" + uri.substr(uri.rfind('/')) +
            R"($", "http_status": 500, "count": 1})");
      break;
    }
    record_killed_restore(source, uri, extra);
    log_.clear();
    Left_Run_Cleaner cleaner(param_, vc_, source, Left_Run_Cleaner::Scope::created_vms, nullptr);
    cleaner.settle_left_runs();
    EXPECT_EQ(!vm_exists(uri), c.deleted) << all_log_text();
    EXPECT_EQ(recorded_vms(source).size(), c.record_stays ? 1u : 0u);
    EXPECT_TRUE(log_.contains(c.log)) << all_log_text();
    EXPECT_EQ(cleaner.vms_not_removed(), c.change == Change::lookup_fails ? 1u : 0u);
  }
  // The lookup that failed once: the next run removes the VM.
  const std::string source = "src-left-" + std::to_string(n - 1);
  Left_Run_Cleaner again(param_, vc_, source, Left_Run_Cleaner::Scope::created_vms, nullptr);
  again.settle_left_runs();
  EXPECT_TRUE(recorded_vms(source).empty());
  EXPECT_EQ(again.vms_not_removed(), 0u);
}

TEST_F(Left_Runs_Test, a_backup_never_deletes_a_vm_and_says_how_to_remove_it)
{
  login_or_fail();
  const std::string uri = make_vm("half-made");
  const fusioncompute::FusionCompute_VM vm = vm_at(uri);
  record_killed_restore("src-backup", uri, Left_Run_Cleaner::created_vm_extra(vm.uuid(), "half-made"));
  Left_Run_Cleaner cleaner(param_, vc_, "src-backup", Left_Run_Cleaner::Scope::run_things, nullptr);
  EXPECT_EQ(cleaner.settle_left_runs(), 0u) << "a kept VM is no failed clean-up";
  EXPECT_TRUE(vm_exists(uri));
  EXPECT_EQ(recorded_vms("src-backup"), std::vector<std::string>{uri});
  EXPECT_EQ(log_.count("Run that restore job again to remove it"), 1u) << all_log_text();
  EXPECT_TRUE(log_.contains(LM_WARNING, uri));
}

TEST_F(Left_Runs_Test, a_deletion_vrm_refuses_as_busy_is_tried_again_within_the_budget)
{
  login_or_fail();
  const std::string busy = R"({"action": "error", "method": "DELETE", "path": "/vms/[^/]+$",
      "http_status": 500, "error_code": "10420001",
      "error_des": "ImageBusy: volume-1 RBD image is busy", "count": )";
  struct Case {
    const char* what;
    int refusals;          // 0: every time
    unsigned budget;       // the job's waiting budget, seconds
    bool deleted;
  } cases[] = {
      {"refused twice, then deleted", 2, 30, true},
      {"refused for longer than the budget: the record stays", 0, 3, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = "src-busy-" + std::to_string(n++);
    const std::string uri = make_vm("busy-" + source);
    const fusioncompute::FusionCompute_VM vm = vm_at(uri);
    record_killed_restore(source, uri, Left_Run_Cleaner::created_vm_extra(vm.uuid(), vm.name()));
    fault(busy + std::to_string(c.refusals) + "}");
    log_.clear();
    param_.retry_.max_waiting_timeout = c.budget;
    Left_Run_Cleaner cleaner(param_, vc_, source, Left_Run_Cleaner::Scope::created_vms, nullptr);
    cleaner.settle_left_runs();
    EXPECT_EQ(!vm_exists(uri), c.deleted) << all_log_text();
    EXPECT_EQ(recorded_vms(source).empty(), c.deleted);
    EXPECT_EQ(cleaner.vms_not_removed(), c.deleted ? 0u : 1u);
    EXPECT_TRUE(log_.contains("trying again")) << all_log_text();
    if (!c.deleted) {
      EXPECT_TRUE(log_.contains(LM_ERROR, "RBD image is busy")) << "the reason is named";
    }
    control("DELETE", "faults");
  }
}

// A snapshot a killed backup recorded goes only while it is still a backup snapshot this system
// made; a user's snapshot at the address stays, and so does the record when VRM cannot say.
TEST_F(Left_Runs_Test, a_recorded_snapshot_goes_only_while_it_is_a_backup_snapshot)
{
  login_or_fail();
  fusioncompute::FusionCompute_VM vm = vm_at(VM1);
  fusioncompute::Snapshot_Manager mgr(vc_.vrm(), nullptr);
  struct Case {
    const char* what;
    const char* type;      // of the snapshot at the recorded address
    const char* fault;     // on the lookup, or ""
    bool gone_first;       // deleted by hand before the clean-up
    bool deleted;
    bool record_stays;
  } cases[] = {
      {"a backup snapshot: deleted", nullptr, "", false, true, false},
      {"a snapshot of another type: left alone", "normal", "", false, false, true},
      {"deleted by hand: the record goes", nullptr, "", true, true, false},
      {"VRM's lookup fails: kept for the next run", nullptr, "500", false, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(mgr.create(vm, 60, c.type)) << all_log_text();
    const std::string uri = vm.snapshot().lock()->uri;
    if (c.gone_first)
      ASSERT_TRUE(mgr.del(uri, 60));
    if (*c.fault != '\0')
      fault(R"({"action": "error", "method": "GET", "path": ")" + uri.substr(uri.rfind("/snapshots/")) +
            R"($", "http_status": )" + c.fault + R"(, "count": 1})");
    const std::string source = VM1_UUID;
    {
      Run_Journal killed;
      ASSERT_TRUE(killed.open(source, "backup-def-" + std::to_string(n++)));
      ASSERT_TRUE(killed.add(Run_Journal::SNAPSHOT, uri));
      killed.close();
    }
    Left_Run_Cleaner cleaner(param_, vc_, source, Left_Run_Cleaner::Scope::run_things, nullptr);
    cleaner.settle_left_runs();
    bool live = false;
    const json_spirit::Object state = sim_state();
    for (const json_spirit::Value& snap : state.at("snapshots").get_array())
      live = live || snap.get_obj().at("uri").get_str() == uri;
    EXPECT_EQ(!live, c.deleted) << all_log_text();
    std::size_t recorded = 0;
    for (const std::unique_ptr<Run_Journal>& j : Run_Journal::left_runs(source))
      recorded += j->outstanding().size();
    EXPECT_EQ(recorded, c.record_stays ? 1u : 0u);
    // Clear the way for the next case.
    for (const std::unique_ptr<Run_Journal>& j : Run_Journal::left_runs(source)) {
      for (const Run_Journal::Entry& e : j->outstanding())
        j->done(e.kind.c_str(), e.value);
      j->close();
    }
    if (live)
      ASSERT_TRUE(mgr.del(uri, 60));
  }
}

} // namespace
} // namespace servant_test
