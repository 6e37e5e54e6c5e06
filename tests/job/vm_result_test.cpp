// The executors' servant result handlers: what each answer adds to the totals and histories and
// what it makes of the task, from many scheduler threads at once; and the VRM login's refusal.
#include "backup/fusioncompute/agent/job/backup_executor.h"
#include "backup/fusioncompute/agent/job/restore_executor.h"
#include "backup/json_spirit/json_extract.h"
#include "platform/job/error_id_code.h"
#include "platform/job/job_alert_text.h"
#include "platform/json/json_parser.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/fixtures/scratch_root.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fc = fusioncompute;

class Bare_Job : public Job {
public:
  using Job::Job;
};

// An executor E with a test's view of its totals.
template <class E>
class Peer : public E {
public:
  using E::E;
  bool execute_i(const Job::Action_Options*) override { return false; }
  std::uint64_t storaged() const { return this->storaged_size_; }
  std::uint64_t source() const { return this->source_size_; }
  std::uint64_t set() const { return this->set_size_; }
  int succeeded() const { return this->succeeded_vm_; }
  void skip() { this->count_skipped(); }
  bool finish(Job& job, Job_Activity& act, const char* action, int total)
  {
    return E::finish(job, act, action, total);
  }
  fc::VM_Histories& histories() { return this->histories_; }
  // The job enqueued task `id` for the VM `uuid`.
  void task(int id, const std::string& uuid) { this->tasks_.add(id, uuid); }
  // Task `id` restores over an existing VM, with the snapshot taken before (empty: none).
  void overwritten(int id, const std::string& snapshot_name, const std::string& snapshot_uri)
  {
    this->overwritten_by_task_[id] = {snapshot_name, snapshot_uri};
  }
};

json_spirit::Value parse(const std::string& text)
{
  json_spirit::Value v;
  std::string error;
  EXPECT_TRUE(json_spirit::read(text, v, &error)) << error << ": " << text;
  return v;
}

// The answer of task `id`.
JSON_RPC_Object_var response(const std::string& result, int id = 1)
{
  JSON_RPC_Object o;
  o.type = JSON_RPC_Object::TYPE_RESPONSE;
  o.id = json_spirit::Value(id);
  o.result = parse(result);
  return make_json_rpc_object(std::move(o));
}

JSON_RPC_Object_var error_response()
{
  JSON_RPC_Object o;
  o.type = JSON_RPC_Object::TYPE_RESPONSE_ERROR;
  o.id = json_spirit::Value(1);
  o.errnum = -32603;
  o.errmsg = "servant died";
  return make_json_rpc_object(std::move(o));
}

// The servant layer's answer for a servant that started (its process named) and ended without
// an answer of its own.
JSON_RPC_Object_var ended_servant_response(const std::string& errmsg)
{
  JSON_RPC_Object o;
  o.type = JSON_RPC_Object::TYPE_RESPONSE_ERROR;
  o.id = json_spirit::Value(1);
  o.errnum = -32603;
  o.errmsg = errmsg;
  json_spirit::Object data;
  data["pid"] = 4242;
  o.data = std::move(data);
  return make_json_rpc_object(std::move(o));
}

ACE_Intrusive_Auto_Ptr<Job> make_job(Job_Definition_Type type)
{
  auto def = std::make_shared<Job_Definition>();
  def->id(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
          (type == JOB_DEFINITION_BACKUP ? "-b" : "-r"));
  def->name("nightly");
  def->type(type);
  def->host_id("inst-7");
  if (type == JOB_DEFINITION_BACKUP) {
    def->source = std::make_shared<fc::Backup_Source>();
    def->options = std::make_shared<fc::Backup_Options>();
  } else {
    def->source = std::make_shared<fc::Restore_Source>();
    def->options = std::make_shared<fc::Restore_Options>();
  }
  return ACE_Intrusive_Auto_Ptr<Job>(new Bare_Job(def), false);
}

template <class E>
void check_results(Job_Definition_Type type, const char* kind)
{
  ACE_Intrusive_Auto_Ptr<Job> job = make_job(type);
  Peer<E> e(*job);
  const std::string unrecognized =
      std::string("Unrecognized FusionCompute VM ") + kind + " response: ";
  struct Case {
    const char* name;
    const char* result;  // null: an error response
    Task_Base::Error want;
    const char* message;
  } cases[] = {
      {"success", R"({"code": 0, "storaged_size": 10, "source_size": 100, "set_size": 40,
                      "vm_uuid": "u-1"})",
       Task_Base::CODE_SUCCESS, nullptr},
      {"failed", R"({"code": 1, "vm_uuid": "u-2"})", Task_Base::CODE_FAILED, nullptr},
      {"retry", R"({"code": 2})", Task_Base::CODE_FAILED_RETRY, nullptr},
      {"unknown code", R"({"code": 7, "storaged_size": 1, "source_size": 1, "set_size": 1,
                           "vm_uuid": "u-3"})",
       Task_Base::CODE_FAILED, "Unknown code 7"},
      {"no vm_uuid", R"({"code": 0, "storaged_size": 1, "source_size": 1, "set_size": 1})",
       Task_Base::CODE_FAILED, "vm_uuid"},
      {"size as text", R"({"code": 0, "storaged_size": "1", "source_size": 1, "set_size": 1,
                           "vm_uuid": "u-4"})",
       Task_Base::CODE_FAILED, "storaged_size"},
      {"negative size", R"({"code": 0, "storaged_size": 1, "source_size": -5, "set_size": 1,
                            "vm_uuid": "u-5"})",
       Task_Base::CODE_FAILED, "source_size"},
      {"no code", R"({"storaged_size": 1, "source_size": 1, "set_size": 1, "vm_uuid": "u-6"})",
       Task_Base::CODE_FAILED, "code"},
      {"code as text", R"({"code": "0", "storaged_size": 1, "source_size": 1, "set_size": 1,
                           "vm_uuid": "u-7"})",
       Task_Base::CODE_FAILED, "code"},
      {"error response", nullptr, Task_Base::CODE_FAILED,
       "Failed to exec in FusionCompute servant, errnum=-32603, servant died"},
      {"second success", R"({"code": 0, "storaged_size": 5, "source_size": 50, "set_size": 20,
                             "vm_uuid": "u-8"})",
       Task_Base::CODE_SUCCESS, nullptr},
  };
  // Each case answers a task of its own, run for the VM its answer names.
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    if (c.result != nullptr) {
      const json_spirit::Object o = parse(c.result).get_obj();
      e.task(id, json_spirit::object_get_or_default(o, "vm_uuid", "u-" + std::to_string(id)));
    }
    testbed::Log_Capture log;
    const time_t before = std::time(nullptr);
    EXPECT_EQ(e.handle_vm_result(c.result ? response(c.result, id) : error_response()), c.want);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(LM_ERROR, c.message)) << c.message;
    }
    const bool unreadable = c.want == Task_Base::CODE_FAILED && c.result != nullptr &&
                            std::string(c.name) != "failed" && std::string(c.name) != "unknown code";
    EXPECT_EQ(log.contains(LM_ERROR, unrecognized), unreadable);
    if (c.want == Task_Base::CODE_SUCCESS) {
      const std::string uuid = parse(c.result).get_obj().at("vm_uuid").get_str();
      fc::VM_History h;
      ASSERT_TRUE(e.histories().find(uuid, h));
      EXPECT_TRUE(h.succeeded);
      EXPECT_GE(h.end_time, before);
    }
  }
  // Only the two successes count, each once.
  EXPECT_EQ(e.succeeded(), 2);
  EXPECT_EQ(e.storaged(), 15u);
  EXPECT_EQ(e.source(), 150u);
  EXPECT_EQ(e.set(), 60u);
  EXPECT_EQ(e.histories().size(), 2u);
  fc::VM_History h;
  ASSERT_TRUE(e.histories().find("u-1", h));
  EXPECT_EQ(h.storaged_size, 10u);
  EXPECT_EQ(h.source_size, 100u);
  EXPECT_EQ(h.set_size, 40u);

  // The VM is the task's: an answer that names another VM, or no task of the job, credits
  // nothing, and a task's success repeated counts once.
  e.task(100, "u-100");
  struct Odd {
    const char* name;
    int id;
    const char* vm_uuid;
    Task_Base::Error want;
    const char* message;
  } odd[] = {
      {"another VM's uuid", 100, "u-1", Task_Base::CODE_FAILED, "the task of VM u-100 answered for VM 'u-1'"},
      {"empty uuid", 100, "", Task_Base::CODE_FAILED, "answered for VM ''"},
      {"no such task", 555, "u-555", Task_Base::CODE_FAILED, "it answers no task of this job"},
      {"success", 100, "u-100", Task_Base::CODE_SUCCESS, nullptr},
      {"the same success again", 100, "u-100", Task_Base::CODE_SUCCESS, nullptr},
  };
  for (const Odd& o : odd) {
    SCOPED_TRACE(o.name);
    testbed::Log_Capture log;
    const std::string text = std::string(R"({"code": 0, "storaged_size": 1, "source_size": 1,
                                             "set_size": 1, "vm_uuid": ")") + o.vm_uuid + "\"}";
    EXPECT_EQ(e.handle_vm_result(response(text, o.id)), o.want);
    if (o.message != nullptr) {
      EXPECT_TRUE(log.contains(LM_ERROR, o.message)) << o.message;
    }
  }
  EXPECT_EQ(e.succeeded(), 3);
  EXPECT_EQ(e.storaged(), 16u);
  EXPECT_EQ(e.histories().size(), 3u) << "no history for a uuid no task ran";
  ASSERT_TRUE(e.histories().find("u-1", h));
  EXPECT_EQ(h.storaged_size, 10u) << "u-1 is not credited again";
  EXPECT_FALSE(e.histories().find("", h));
  EXPECT_FALSE(e.histories().find("u-555", h));

  // A failed result's alerts still reach the job.
  const size_t alerts = job->alerts().size();
  EXPECT_EQ(e.handle_vm_result(
                response(R"({"code": 1, "alerts": [{"error_id": 8070450747533164548}]})", 100)),
            Task_Base::CODE_FAILED);
  ASSERT_EQ(job->alerts().size(), alerts + 1);
  EXPECT_EQ(job->alerts().back().code, 4);
}

TEST(VM_Result, backup)
{
  check_results<fc::Backup_Executor>(JOB_DEFINITION_BACKUP, "backup");
}

TEST(VM_Result, restore)
{
  check_results<fc::Restore_Executor>(JOB_DEFINITION_RESTORE, "restore");
}

// Results of many VMs arrive on several scheduler threads at once; two entries of a restore may
// share one backed-up VM's history.
TEST(VM_Result, concurrent_results_add_up)
{
  ACE_Intrusive_Auto_Ptr<Job> job = make_job(JOB_DEFINITION_RESTORE);
  Peer<fc::Restore_Executor> e(*job);
  const int threads = 6;
  const int per_thread = 200;
  const auto uuid_of = [](int t, int i) {
    return i % 10 == 0 ? std::string("shared") : "u-" + std::to_string(t) + "-" + std::to_string(i);
  };
  // The tasks are enqueued before any result arrives.
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < per_thread; ++i)
      e.task(t * per_thread + i + 1, uuid_of(t, i));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&e, &uuid_of, t] {
      for (int i = 0; i < per_thread; ++i) {
        const int id = t * per_thread + i + 1;
        const std::string text = R"({"code": 0, "storaged_size": 1, "source_size": 2,
                                     "set_size": 3, "vm_uuid": ")" + uuid_of(t, i) + "\"}";
        EXPECT_EQ(e.handle_vm_result(response(R"({"code": 2})", id)), Task_Base::CODE_FAILED_RETRY);
        EXPECT_EQ(e.handle_vm_result(response(text, id)), Task_Base::CODE_SUCCESS);
      }
    });
  for (std::thread& w : workers)
    w.join();
  const std::uint64_t n = threads * per_thread;
  EXPECT_EQ(e.succeeded(), static_cast<int>(n));
  EXPECT_EQ(e.storaged(), n);
  EXPECT_EQ(e.source(), 2 * n);
  EXPECT_EQ(e.set(), 3 * n);
  EXPECT_EQ(e.histories().size(), n - threads * per_thread / 10 + 1);
}

// A restore servant that sees the job's stop cleans its VM up and may still answer 0.
TEST(VM_Result, a_restore_answered_after_a_stop_is_no_success)
{
  ACE_Intrusive_Auto_Ptr<Job> job = make_job(JOB_DEFINITION_RESTORE);
  Peer<fc::Restore_Executor> e(*job);
  e.task(1, "u-1");
  job->state(JOB_STATE_CANCELING);
  testbed::Log_Capture log;
  EXPECT_EQ(e.handle_vm_result(response(R"({"code": 0, "storaged_size": 1, "source_size": 1,
                                            "set_size": 1, "vm_uuid": "u-1"})")),
            Task_Base::CODE_FAILED);
  EXPECT_TRUE(log.contains(LM_ERROR, "ended after the job was canceled"));
  EXPECT_EQ(e.succeeded(), 0);
  EXPECT_EQ(e.storaged(), 0u);
  fc::VM_History h;
  EXPECT_FALSE(e.histories().find("u-1", h) && h.succeeded);
}

TEST(VM_Login, without_a_stored_account_the_login_fails)
{
  struct Case {
    Job_Definition_Type type;
    const char* message;
  } cases[] = {{JOB_DEFINITION_BACKUP, "Failed to get vrm info of inst-7\n"},
               {JOB_DEFINITION_RESTORE, "Failed to get vrm info of inst-7.\n"}};
  for (const Case& c : cases) {
    ACE_Intrusive_Auto_Ptr<Job> job = make_job(c.type);
    testbed::Log_Capture log;
    bool ok = true;
    if (c.type == JOB_DEFINITION_BACKUP)
      ok = Peer<fc::Backup_Executor>(*job).login_vcenter();
    else
      ok = Peer<fc::Restore_Executor>(*job).login_vcenter();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.contains(LM_ERROR, c.message)) << c.message;
  }
}

// A restore over an existing VM whose disks other VMs hold as well: the VM's history line names
// those VMs, and so does a failed restore's reason; a VM the job made holds no one else's disks.
TEST(VM_Result, the_vms_whose_disks_a_restore_wrote_are_named)
{
  const std::string ok = R"J({"code": 0, "storaged_size": 1, "source_size": 1, "set_size": 1,
                              "vm_uuid": "u-1", "disks_shared_with": ["vm-c(u-9)", "vm-d(u-8)"]})J";
  const std::string failed = R"J({"code": 1, "vm_uuid": "u-1", "disks_written": true,
                                  "error": "Failed to read piece p/1.", "disks_shared_with": ["vm-c(u-9)"]})J";
  struct Case {
    const char* name;
    std::string result;
    bool over;
    std::string history;  // the line's "disks_shared_with"
    std::string reason;   // the alert's; empty: none
  } cases[] = {
      {"restored", ok, true, "vm-c(u-9), vm-d(u-8)", ""},
      {"failed after it wrote", failed, true, "vm-c(u-9)",
       "Failed to read piece p/1; the VM's disks were partly written, and no snapshot was taken "
       "before the restore (\"snapshot_before_overwrite\" is off); the disks it wrote are attached "
       "to the VM(s) vm-c(u-9) as well"},
      {"a new VM", ok, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACE_Intrusive_Auto_Ptr<Job> job = make_job(JOB_DEFINITION_RESTORE);
    job->state(JOB_STATE_RUNNING);
    Peer<fc::Restore_Executor> e(*job);
    e.task(1, "u-1");
    e.histories().update("u-1", [](fc::VM_History& h) { h.vm_name = "db-1"; });
    if (c.over)
      e.overwritten(1, "", "");
    testbed::Log_Capture log;
    e.handle_vm_result(response(c.result));
    fc::VM_History h;
    ASSERT_TRUE(e.histories().find("u-1", h));
    EXPECT_EQ(h.disks_shared_with, c.history);
    json_spirit::Array lines;
    e.histories().dump(lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].get_obj().count("disks_shared_with"), c.history.empty() ? 0u : 1u);
    if (!c.history.empty())
      EXPECT_TRUE(log.contains(LM_WARNING, "wrote disks that the VM(s) " + c.history + " hold as well"));
    const std::vector<Job_Alert> alerts = job->alerts();
    ASSERT_EQ(alerts.size(), c.reason.empty() ? 0u : 1u);
    if (!c.reason.empty())
      EXPECT_EQ(job_alert_reason(alerts.front()), c.reason);
  }
}

} // namespace

// gtest owns its environments.
::testing::Environment* const scratch_root =
    ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);

// A VM or entry the job was asked for but never handed to a servant counts as a failed VM: in
// the result line's total and in the job's outcome.
TEST(VM_Result, skipped_vms_fail_the_job)
{
  struct Case {
    const char* name;
    int successes;
    int tasks;
    int skipped;
    bool want;
    const char* line;
  } cases[] = {
      {"every VM done", 2, 2, 0, true, "FusionCompute VM restore result (succeeded/total): 2/2."},
      {"one entry skipped", 2, 2, 1, false,
       "FusionCompute VM restore result (succeeded/total): 2/3."},
      {"two skipped, one failed", 1, 2, 2, false,
       "FusionCompute VM restore result (succeeded/total): 1/4."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACE_Intrusive_Auto_Ptr<Job> job = make_job(JOB_DEFINITION_RESTORE);
    Peer<fc::Restore_Executor> e(*job);
    for (int id = 1; id <= c.tasks; ++id) {
      const std::string uuid = "u-" + std::to_string(id);
      e.task(id, uuid);
      if (id <= c.successes) {
        const std::string text = R"({"code": 0, "storaged_size": 1, "source_size": 1,
                                     "set_size": 1, "vm_uuid": ")" + uuid + "\"}";
        ASSERT_EQ(e.handle_vm_result(response(text, id)), Task_Base::CODE_SUCCESS);
      }
    }
    for (int i = 0; i < c.skipped; ++i)
      e.skip();
    Job_Activity act{};
    testbed::Log_Capture log;
    EXPECT_EQ(e.finish(*job, act, "restore", c.tasks), c.want);
    EXPECT_TRUE(log.contains(LM_INFO, c.line)) << c.line;
    EXPECT_EQ(log.contains(LM_ERROR, "skipped, counted as failed"), c.skipped > 0);
    EXPECT_EQ(act.size, static_cast<std::uint64_t>(c.successes));
  }
}

// A VM whose servant failed reaches the job as an alert naming the VM and the servant's reason,
// so that the job's summary says which VM failed and why. A result that raised its own alert, a
// retry and a canceled job's answers add none.
TEST(VM_Result, a_failed_vm_is_alerted_with_its_reason)
{
  struct Case {
    const char* name;
    Job_Definition_Type type;
    const char* result;  // null: an error response ("servant died")
    bool canceling;
    const char* summary;  // null: no alert
  } cases[] = {
      {"error response of a backup", JOB_DEFINITION_BACKUP, nullptr, false,
       "The job failed: Failed to back up the VM (VM db-1): servant died."},
      {"error response of a restore", JOB_DEFINITION_RESTORE, nullptr, false,
       "The job failed: Failed to restore the VM (VM db-1): servant died."},
      {"failure with the servant's reason", JOB_DEFINITION_BACKUP,
       R"({"code": 1, "vm_uuid": "u-1", "error": "Failed to read disk d0: EIO"})", false,
       "The job failed: Failed to back up the VM (VM db-1): Failed to read disk d0: EIO."},
      {"failure without a reason", JOB_DEFINITION_RESTORE, R"({"code": 1, "vm_uuid": "u-1"})",
       false,
       "The job failed: Failed to restore the VM (VM db-1): its servant reported the failure "
       "without a reason; the servant's lines in the job's log tell more."},
      {"unknown code", JOB_DEFINITION_BACKUP, R"({"code": 9, "vm_uuid": "u-1"})", false,
       "The job failed: Failed to back up the VM (VM db-1): its servant answered the unknown "
       "code 9."},
      {"another VM's answer", JOB_DEFINITION_BACKUP,
       R"({"code": 0, "storaged_size": 1, "source_size": 1, "set_size": 1, "vm_uuid": "u-2"})",
       false, "The job failed: Failed to back up the VM (VM db-1): its servant answered for VM 'u-2'."},
      {"its own alert goes first", JOB_DEFINITION_BACKUP,
       R"({"code": 1, "alerts": [{"error_id": 8070450747533164545, "params": ["db-1"]}]})", false,
       "The job failed: Failed to create a snapshot of the VM (VM db-1)."},
      {"a retry", JOB_DEFINITION_BACKUP, R"({"code": 2})", false, nullptr},
      {"a canceled job", JOB_DEFINITION_RESTORE, nullptr, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACE_Intrusive_Auto_Ptr<Job> job = make_job(c.type);
    testbed::Log_Capture log;
    const auto handle = [&](JSON_RPC_Object_var r) {
      if (c.type == JOB_DEFINITION_BACKUP) {
        Peer<fc::Backup_Executor> e(*job);
        e.task(1, "u-1");
        e.histories().update("u-1", [](fc::VM_History& h) { h.vm_name = "db-1"; });
        return e.handle_vm_result(r);
      }
      Peer<fc::Restore_Executor> e(*job);
      e.task(1, "u-1");
      e.histories().update("u-1", [](fc::VM_History& h) { h.vm_name = "db-1"; });
      return e.handle_vm_result(r);
    };
    if (c.canceling)
      job->state(JOB_STATE_CANCELING);
    const Task_Base::Error code = handle(c.result ? response(c.result, 1) : error_response());
    EXPECT_NE(code, Task_Base::CODE_SUCCESS);
    if (c.summary == nullptr) {
      EXPECT_TRUE(job->alerts().empty());
      continue;
    }
    ASSERT_FALSE(job->alerts().empty());
    EXPECT_EQ(job_failure_summary(job->alerts(), {}), c.summary);
  }
}

// A restore over an existing VM that began to write its disks (or whose servant ended without an
// answer) leaves the VM for the user to revert: its alert says the disks were partly written and
// names the snapshot taken before the restore, also when a cancel stopped it, and its reasons
// join without ".;". A canceled VM that was not written stays without an alert.
TEST(VM_Result, a_partly_written_vm_is_alerted_also_when_canceled)
{
  const std::string snapshot =
      "the snapshot 'before-restore' (/service/sites/s1/vms/i-1/snapshots/9) taken before the "
      "restore holds the VM as it was: revert the VM to it to bring it back";
  const std::string none =
      "no snapshot was taken before the restore (\"snapshot_before_overwrite\" is off)";
  // What the servant layer says of a servant that ended without an answer, after a stop and not.
  const std::string stopped = "The servant restore_vm_db-1 was ended after its job stopped.";
  const std::string killed = "The servant restore_vm_db-1 ended by signal 9 without an answer.";
  struct Case {
    const char* name;
    const char* result;   // null: the servant ended without an answer (stopped or killed)
    bool over = true;     // the task restores over an existing VM
    bool with_snapshot = true;
    bool canceling = true;
    std::string reason;   // the alert's; empty: no alert
  } cases[] = {
      {"canceled, disks written",
       R"({"code": 1, "vm_uuid": "u-1", "disks_written": true,
           "error": "The restore of VM db-1(u-1) was stopped."})", true, true, true,
       "The restore of VM db-1(u-1) was stopped; the VM's disks were partly written; " + snapshot},
      {"canceled, disks written, no snapshot taken",
       R"({"code": 1, "vm_uuid": "u-1", "disks_written": true})", true, false, true,
       "the VM's disks were partly written, and " + none},
      {"canceled, its servant ended without an answer", nullptr, true, true, true,
       "The servant restore_vm_db-1 was ended after its job stopped; the VM's disks may have "
           "been partly written (its servant ended without an answer); " + snapshot},
      {"failed, disks written",
       R"({"code": 1, "vm_uuid": "u-1", "disks_written": true,
           "error": "Failed to read piece p/1: a frame is damaged."})", true, false, false,
       "Failed to read piece p/1: a frame is damaged; the VM's disks were partly written, and " +
           none},
      // Every disk written, then a VM that holds one was found started: not "partly".
      {"failed after every disk was written",
       R"({"code": 1, "vm_uuid": "u-1", "disks_written": true, "all_disks_written": true,
           "error": "Failed to restore VM db-1(u-1): VM db-2(u-2) ... was started while the restore wrote the disk."})",
       true, true, false,
       "Failed to restore VM db-1(u-1): VM db-2(u-2) ... was started while the restore wrote the disk; the VM's "
       "disks were written; " + snapshot},
      {"failed, its servant ended without an answer", nullptr, true, false, false,
       "The servant restore_vm_db-1 ended by signal 9 without an answer; the VM's disks may "
           "have been partly written (its servant ended without an answer), and " + none},
      {"canceled before a disk was written",
       R"({"code": 1, "vm_uuid": "u-1", "error": "The restore of VM db-1(u-1) was stopped."})",
       true, true, true, ""},
      {"canceled, answered success", R"({"code": 0, "storaged_size": 1, "source_size": 1,
                                          "set_size": 1, "vm_uuid": "u-1"})",
       true, true, true, ""},
      {"canceled, a new VM written", R"({"code": 1, "vm_uuid": "u-1", "disks_written": true})",
       false, true, true, ""},
      {"canceled, a new VM's servant ended without an answer", nullptr, false, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACE_Intrusive_Auto_Ptr<Job> job = make_job(JOB_DEFINITION_RESTORE);
    Peer<fc::Restore_Executor> e(*job);
    e.task(1, "u-1");
    e.histories().update("u-1", [](fc::VM_History& h) { h.vm_name = "db-1"; });
    if (c.over) {
      e.overwritten(1, c.with_snapshot ? "before-restore" : "",
                    c.with_snapshot ? "/service/sites/s1/vms/i-1/snapshots/9" : "");
    }
    // Set either way: the cases' jobs share one definition, so one activity record.
    job->state(c.canceling ? JOB_STATE_CANCELING : JOB_STATE_RUNNING);
    testbed::Log_Capture log;
    const Task_Base::Error code = e.handle_vm_result(
        c.result != nullptr ? response(c.result)
                            : ended_servant_response(c.canceling ? stopped : killed));
    EXPECT_EQ(code, Task_Base::CODE_FAILED);
    EXPECT_EQ(e.succeeded(), 0);
    if (c.reason.empty()) {
      EXPECT_EQ(job->alerts().size(), 0u);
      continue;
    }
    const std::vector<Job_Alert> alerts = job->alerts();
    EXPECT_EQ(alerts.size(), 1u);
    if (alerts.empty())
      continue;
    const Job_Alert& alert = alerts.front();
    EXPECT_EQ(alert.code, AGENT_FUSIONCOMPUTE_CODE_VM_RESTORE_FAILED);
    EXPECT_EQ(job_alert_vm(alert), "db-1");
    EXPECT_EQ(job_alert_reason(alert), c.reason);
    EXPECT_TRUE(log.contains(LM_ERROR, c.reason.substr(c.reason.find("the VM's disks"))));
  }
}
