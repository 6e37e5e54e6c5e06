// What a restore job's run removes and reports: every entry that a restore skips fails the job
// with an alert; the safety snapshot waits for the job holding the VM; a VM that fails mid-way
// is named with its reason, and the VM made for it goes.
#include "cleanup_fixture.h"

#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "testbed/cna_server/cna_faults.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace jobs_test {
namespace {

// Every entry a restore skips counts as a failed VM with an alert that names it, whatever made
// it stop early; the job never reports success.
TEST_F(Restore_Cleanup_Test, every_skipped_entry_fails_the_job_with_an_alert)
{
  struct Case {
    const char* what;
    std::string entries;
    const char* named;  // what the alert names
    std::string log;
  };
  // The run records of vm-alpha can be neither read nor written: its state folder's "runs" is a
  // file.
  const std::string runs = fusioncompute::vm_state_folder(ALPHA, true) + "/runs";
  std::filesystem::remove_all(runs);
  { std::ofstream(runs) << "not a folder"; }
  const std::vector<Case> cases = {
      {"the run records cannot be opened", entry("vm-alpha", "i-00000001", ALPHA, "alpha-unrecorded", ""),
       "alpha-unrecorded", std::string("Failed to restore VM vm-alpha(") + ALPHA + "): the run records of the backed-up VM cannot all be read"},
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
    ASSERT_EQ(run.wait(), 1) << run.report();
    EXPECT_EQ(text(run.summary(), "outcome"), "failed");
    EXPECT_EQ(alerts_naming(run.summary(), c.named), 1) << run.out();
    EXPECT_NE(run.err().find(c.log), std::string::npos) << run.report();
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
  ASSERT_TRUE(waiting) << run.report();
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
  ASSERT_EQ(run.wait(), 0) << run.report();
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
  ASSERT_EQ(rc, 1) << run.report();
  const std::string message = text(run.summary(), "message");
  EXPECT_NE(message.find("Failed to restore the VM (VM beta-refused): "), std::string::npos) << message;
  EXPECT_EQ(message.find("without a reason"), std::string::npos) << message;
  EXPECT_TRUE(vm_named("beta-refused").empty()) << "the VM of a failed restore stayed";
}

} // namespace
} // namespace jobs_test
