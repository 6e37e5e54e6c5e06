// The job templates with an executor scripted by the test: the fixed run sequence, its events
// and states, the control actions, the creator and the job's lifetime around its thread.
#include "backup/job/controllable_job_t.h"
#include "backup/job/default_job_creator_t.h"
#include "backup/job/default_job_t.h"
#include "platform/job/uuid.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/fixtures/scratch_root.h"
#include "tests/job/test_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace job_test {

// The function-local static is built on first call and then shared by every test and every case.
// SetUp must therefore put it back to its defaults before each run.
Script& script()
{
  static Script s;
  return s;
}

// This counter has external linkage so code outside this file can reach it. The run checks and
// TearDown expect it back at 0 once a run or action is over.
std::atomic<int> live_executors{0};

namespace {

// Raised and lowered by the constructors and destructors of both counted job templates. TearDown
// waits for it to reach 0, and JobOutlivesItsThreadWhenTheHostLetsGo reads it while a run is still
// going.
std::atomic<int> live_jobs{0};

// A controllable job that counts its instances and lets tests reach the option-less abort.
template <class E>
class Counted_Job : public Controllable_Job_T<E> {
public:
  explicit Counted_Job(Job_Definition_var def) : Controllable_Job_T<E>(std::move(def)) { ++live_jobs; }
  ~Counted_Job() override { --live_jobs; }
  // Exposes the protected abort_i. The control test expects it to request JOB_STATE_ABORTING,
  // while the public abort() requests JOB_STATE_CANCELING.
  int abort_without_options() { return this->abort_i(); }
};

// Counts instances the same way over Default_Job_T. Default_Creator uses it to check that the
// default job refuses stop, pause and resume.
template <class E>
class Counted_Default_Job : public Default_Job_T<E> {
public:
  explicit Counted_Default_Job(Job_Definition_var def) : Default_Job_T<E>(std::move(def)) { ++live_jobs; }
  ~Counted_Default_Job() override { --live_jobs; }
};

using Creator = Default_Job_Creator_T<Counted_Job<Test_Backup_Executor>,
                                      Counted_Job<Test_Restore_Executor>>;
using Default_Creator = Default_Job_Creator_T<Counted_Default_Job<Test_Backup_Executor>,
                                              Counted_Default_Job<Test_Restore_Executor>>;

// Set as the uid of every definition. RunWritesTheDefinitionUidIntoTheActivity compares its binary
// form with the activity's uid.
const char* const test_uid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Polls up to 1000 times, 10 ms apart, which is about 10 seconds. The last call after the loop
// still counts a predicate that became true during the final sleep.
template <class P>
bool eventually(P done)
{
  for (int i = 0; i < 1000; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Reduces the job's event records to their kinds, so a whole expected sequence can be compared in
// one EXPECT_EQ.
std::vector<Job_Event_Kind> kinds(const Job& job)
{
  std::vector<Job_Event_Kind> out;
  for (const Job_Event_Record& e : job.events())
    out.push_back(e.kind);
  return out;
}

class Job_Template_Test : public ::testing::Test {
protected:
  // Resets the shared Script: active, condition met, work succeeds, setup_ondemand succeeds, no
  // hook. Tests call it again between cases because the Script outlives each run.
  void SetUp() override
  {
    Script& s = script();
    s.active = true;
    s.condition = true;
    s.work = Script::SUCCEED;
    s.setup_ondemand = true;
    s.on_check_condition = nullptr;
    // The recorded lists and option fields are cleared under s.lock, the same lock the tests take
    // before reading state_after_post and the options.
    std::lock_guard<std::mutex> guard(s.lock);
    s.calls.clear();
    s.state_after_post.clear();
    // -1 lets a run that never reported its options be told apart from one that saw 0 options.
    s.options_seen = -1;
    s.option_value.clear();
  }

  void TearDown() override
  {
    // Every job and executor of the test is gone once its threads have ended.
    EXPECT_TRUE(eventually([] { return live_jobs == 0 && live_executors == 0; }));
  }

  // The id is the running test's name, so each test writes under its own id. A backup definition
  // gets a backup source and options, and a restore definition gets the restore ones.
  static Job_Definition_var definition(Job_Definition_Type type = JOB_DEFINITION_BACKUP)
  {
    auto def = std::make_shared<Job_Definition>();
    def->id(::testing::UnitTest::GetInstance()->current_test_info()->name());
    def->name("test job");
    def->uid(test_uid);
    def->type(type);
    if (type == JOB_DEFINITION_RESTORE) {
      def->source = std::make_shared<fusioncompute::Restore_Source>();
      def->options = std::make_shared<fusioncompute::Restore_Options>();
    } else {
      def->source = std::make_shared<fusioncompute::Backup_Source>();
      def->options = std::make_shared<fusioncompute::Backup_Options>();
    }
    return def;
  }

  // Starts a job of `def` and waits for its end.
  ACE_Intrusive_Auto_Ptr<Job> run(const Job_Definition_var& def,
                                  const Job::Action_Options* opts = nullptr)
  {
    // The creator returns null for a null definition or an unsupported type. Returning early keeps
    // a case loop going after the failed expectation is noted.
    ACE_Intrusive_Auto_Ptr<Job> job = creator_.create(def);
    EXPECT_TRUE(job);
    if (!job)
      return job;
    EXPECT_EQ(job->start(opts), 0);
    // A 60-second limit. wait() returning true means the run ended within it.
    const ACE_Time_Value limit(60);
    EXPECT_TRUE(job->wait(&limit));
    return job;
  }

  // Makes Counted_Job jobs for both backup and restore definitions, which is what makes the
  // static_cast in the control test valid.
  Creator creator_;
};

// ---- the run sequence ----

struct Run_Case {
  const char* name;
  Script::Work work;
  // The cases use "true" and "false" as programs that succeed and fail, and "/nonexistent/program"
  // as one that cannot be started.
  const char* precondition;
  const char* pre_action;
  const char* post_action;
  bool ignore_pre;
  bool ignore_post;
  bool post_always;
  bool active;
  bool condition;
  // Executor calls in the order the Script recorded them.
  std::vector<std::string> calls;
  // Empty when the run never started: not active, condition unmet, or precondition failed.
  std::vector<Job_Event_Kind> events;
  Job_Outcome outcome;
  Job_State final_state;
};

TEST_F(Job_Template_Test, RunSequenceAcrossOutcomes)
{
  using S = Script;
  const std::vector<std::string> all = {"is_active", "check_condition", "pre_action", "execute_i",
                                        "post_action"};
  const std::vector<std::string> to_work = {"is_active", "check_condition", "pre_action",
                                            "execute_i"};
  const std::vector<std::string> to_pre = {"is_active", "check_condition", "pre_action"};
  const std::vector<Job_Event_Kind> ok = {JOB_EVENT_START, JOB_EVENT_SUCCESS};
  const std::vector<Job_Event_Kind> failed = {JOB_EVENT_START, JOB_EVENT_FAILURE};
  // The cases trace these rules. A failed work stops before post_action unless post_action always
  // runs. A failed pre-action skips execute_i, and also post_action unless post_action always
  // runs. An ignored failure counts as success. A false precondition stops right after is_active,
  // before check_condition, and leaves the job IDLE. "not active" ends as SKIPPED, and neither of
  // these last two runs has any events.
  const Run_Case cases[] = {
      {"success", S::SUCCEED, "", "", "", false, false, false, true, true, all, ok,
       JOB_OUTCOME_SUCCEEDED, JOB_STATE_COMPLETED},
      {"scripts succeed", S::SUCCEED, "true", "true", "true", false, false, false, true, true, all,
       ok, JOB_OUTCOME_SUCCEEDED, JOB_STATE_COMPLETED},
      {"work fails", S::FAIL, "", "", "true", false, false, false, true, true, to_work, failed,
       JOB_OUTCOME_FAILED, JOB_STATE_ERROR},
      {"work fails, post-action always", S::FAIL, "", "", "true", false, false, true, true, true,
       all, failed, JOB_OUTCOME_FAILED, JOB_STATE_ERROR},
      {"executor throws", S::THROW, "", "", "true", false, false, false, true, true, to_work,
       failed, JOB_OUTCOME_FAILED, JOB_STATE_ERROR},
      {"pre-action fails", S::SUCCEED, "", "false", "true", false, false, false, true, true, to_pre,
       failed, JOB_OUTCOME_FAILED, JOB_STATE_ERROR},
      {"pre-action fails, ignored", S::SUCCEED, "", "false", "", true, false, false, true, true,
       all, ok, JOB_OUTCOME_SUCCEEDED, JOB_STATE_COMPLETED},
      {"pre-action fails, post-action always", S::SUCCEED, "", "false", "true", false, false, true,
       true, true, {"is_active", "check_condition", "pre_action", "post_action"}, failed,
       JOB_OUTCOME_FAILED, JOB_STATE_ERROR},
      {"post-action fails", S::SUCCEED, "", "", "false", false, false, false, true, true, all,
       failed, JOB_OUTCOME_FAILED, JOB_STATE_ERROR},
      {"post-action fails, ignored", S::SUCCEED, "", "", "false", false, true, false, true, true,
       all, ok, JOB_OUTCOME_SUCCEEDED, JOB_STATE_COMPLETED},
      {"missing pre-action program", S::SUCCEED, "", "/nonexistent/program", "", false, false,
       false, true, true, to_pre, failed, JOB_OUTCOME_FAILED, JOB_STATE_ERROR},
      {"not active", S::SUCCEED, "", "", "", false, false, false, false, true, {"is_active"}, {},
       JOB_OUTCOME_SKIPPED, JOB_STATE_SKIPPED},
      {"condition unmet", S::SUCCEED, "", "", "", false, false, false, true, false,
       {"is_active", "check_condition"}, {}, JOB_OUTCOME_IDLE, JOB_STATE_IDLE},
      {"precondition fails", S::SUCCEED, "false", "", "", false, false, false, true, true,
       {"is_active"}, {}, JOB_OUTCOME_IDLE, JOB_STATE_IDLE},
  };
  for (const Run_Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Script is static, so each case starts from the defaults before its own fields are set.
    SetUp();
    // Captured per case so that only this case's log is searched for the exception message.
    testbed::Log_Capture log;
    script().work = c.work;
    script().active = c.active;
    script().condition = c.condition;
    Job_Definition_var def = definition();
    def->precondition(c.precondition);
    def->pre_action(c.pre_action);
    def->post_action(c.post_action);
    def->ignore_pre_action_failure(c.ignore_pre);
    def->ignore_post_action_failure(c.ignore_post);
    def->run_post_action_always(c.post_always);
    ACE_Intrusive_Auto_Ptr<Job> job = run(def);
    ASSERT_TRUE(job);
    EXPECT_EQ(script().recorded(), c.calls);
    EXPECT_EQ(kinds(*job), c.events);
    EXPECT_EQ(job->outcome(), c.outcome);
    EXPECT_EQ(job->state(), c.final_state);
    EXPECT_EQ(live_executors, 0) << "the executor is destroyed by the end of the run";
    // Only the throwing executor is expected to leave the logged exception text.
    if (c.work == S::THROW) {
      EXPECT_TRUE(log.contains(LM_ERROR, "run failed with an exception: executor blew up"));
    }
  }
}

TEST_F(Job_Template_Test, SkippedAndIdleRunsStampTheirTimes)
{
  script().active = false;
  ACE_Intrusive_Auto_Ptr<Job> skipped = run(definition());
  // A skipped run stamps last_run_time but does not sync.
  EXPECT_NE(skipped->activity().last_run_time, 0);
  EXPECT_EQ(skipped->sync_count(), 0);

  // Restores active = true, which the skipped run above cleared.
  SetUp();
  Job_Definition_var def = definition();
  def->id("precondition_fails");
  def->precondition("false");
  ACE_Intrusive_Auto_Ptr<Job> idle = run(def);
  const Job_Activity& act = idle->activity();
  EXPECT_NE(act.start_time, 0);
  // An idle run stamps start_time and last_run_time with the same value and syncs once.
  EXPECT_EQ(act.start_time, act.last_run_time);
  EXPECT_EQ(idle->sync_count(), 1);
}

TEST_F(Job_Template_Test, RunWritesTheDefinitionUidIntoTheActivity)
{
  ACE_Intrusive_Auto_Ptr<Job> job = run(definition());
  unsigned char expected[16];
  // uuid_string_to_binary returns 0 on success and fills 16 bytes, the same length compared below.
  ASSERT_EQ(uuid_string_to_binary(test_uid, expected), 0);
  EXPECT_EQ(std::memcmp(job->activity().uid, expected, 16), 0);
}

TEST_F(Job_Template_Test, PostActionRunsInTheCompletingStateOnlyWhenThereIsOne)
{
  // Each run appends one state. The run without a post-action records RUNNING, and the run with
  // post-action "true" records COMPLETING.
  run(definition());
  Job_Definition_var def = definition();
  def->id("with_post_action");
  def->post_action("true");
  run(def);
  // Read under the Script's lock.
  std::lock_guard<std::mutex> guard(script().lock);
  EXPECT_EQ(script().state_after_post,
            (std::vector<Job_State>{JOB_STATE_RUNNING, JOB_STATE_COMPLETING}));
}

TEST_F(Job_Template_Test, StopDuringTheWorkEndsWithTheCancelEvent)
{
  script().work = Script::WAIT_FOR_CANCEL;
  ACE_Intrusive_Auto_Ptr<Job> job = creator_.create(definition());
  ASSERT_EQ(job->start(), 0);
  // Four recorded calls are is_active, check_condition, pre_action and execute_i, so the run is
  // waiting in the work when stop() is sent.
  ASSERT_TRUE(eventually([] { return script().recorded().size() == 4; }));  // in execute_i
  EXPECT_EQ(job->stop(), 0);
  const ACE_Time_Value limit(60);
  ASSERT_TRUE(job->wait(&limit));
  EXPECT_EQ(kinds(*job), (std::vector<Job_Event_Kind>{JOB_EVENT_START, JOB_EVENT_CANCELED}));
  EXPECT_EQ(job->outcome(), JOB_OUTCOME_CANCELED);
  EXPECT_EQ(job->state(), JOB_STATE_CANCELED);
}

TEST_F(Job_Template_Test, StateChangedBeforeThePreActionEndsFailsWithoutWork)
{
  struct Case {
    const char* name;
    std::function<void(Job&)> action;
    Job_Event_Kind final_event;
  };
  // The hook fires inside check_condition. pre_action is still recorded, but the changed state
  // keeps execute_i from running. A pause ends in FAILURE and a stop ends in CANCELED.
  const Case cases[] = {
      {"paused", [](Job& j) { j.pause(); }, JOB_EVENT_FAILURE},
      {"stopped", [](Job& j) { j.stop(); }, JOB_EVENT_CANCELED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    script().on_check_condition = c.action;
    Job_Definition_var def = definition();
    def->id(std::string("state_before_pre_") + c.name);
    ACE_Intrusive_Auto_Ptr<Job> job = run(def);
    EXPECT_EQ(script().recorded(),
              (std::vector<std::string>{"is_active", "check_condition", "pre_action"}));
    EXPECT_EQ(kinds(*job), (std::vector<Job_Event_Kind>{JOB_EVENT_START, c.final_event}));
  }
}

TEST_F(Job_Template_Test, StartOptionsReachTheWorkOnlyWhenThereAreAny)
{
  const Job::Action_Options none;
  Job::Action_Options some;
  some["mode"] = "full";
  struct Case {
    const Job::Action_Options* opts;
    int seen;
  };
  // Both a null pointer and an empty map reach the work as 0 options. Only the map with "mode"
  // counts as 1.
  const Case cases[] = {{nullptr, 0}, {&none, 0}, {&some, 1}};
  int n = 0;
  for (const Case& c : cases) {
    // Traced before n is incremented into the id, so the trace shows the case index.
    SCOPED_TRACE(n);
    SetUp();
    Job_Definition_var def = definition();
    def->id("options_" + std::to_string(n++));
    run(def, c.opts);
    std::lock_guard<std::mutex> guard(script().lock);
    EXPECT_EQ(script().options_seen, c.seen);
  }
  // Only the last case carried "mode", so its value is checked once after the loop.
  std::lock_guard<std::mutex> guard(script().lock);
  EXPECT_EQ(script().option_value, "full");
}

TEST_F(Job_Template_Test, MissingOrForeignDocumentsFailTheRunWithAMessage)
{
  struct Case {
    const char* name;
    std::function<void(Job_Definition&)> damage;
    const char* message;
  };
  // A Restore_Source in a backup job is reported with the same "src_ is NULL" message as a missing
  // source. In every case no executor call is recorded.
  const Case cases[] = {
      {"no source", [](Job_Definition& d) { d.source.reset(); }, "src_ is NULL"},
      {"no options", [](Job_Definition& d) { d.options.reset(); }, "opts_ is NULL"},
      {"restore source in a backup job",
       [](Job_Definition& d) { d.source = std::make_shared<fusioncompute::Restore_Source>(); },
       "src_ is NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    testbed::Log_Capture log;
    Job_Definition_var def = definition();
    // The pointer difference gives the case index, which keeps the ids apart.
    def->id(std::string("documents_") + std::to_string(&c - cases));
    c.damage(*def);
    ACE_Intrusive_Auto_Ptr<Job> job = run(def);
    EXPECT_TRUE(script().recorded().empty());
    EXPECT_EQ(job->outcome(), JOB_OUTCOME_FAILED);
    EXPECT_EQ(job->state(), JOB_STATE_ERROR);
    EXPECT_TRUE(log.contains(LM_EMERGENCY, c.message));
  }
}

TEST_F(Job_Template_Test, JobOutlivesItsThreadWhenTheHostLetsGo)
{
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook blocks the run inside check_condition until the promise is set.
  script().on_check_condition = [released](Job&) { released.wait(); };
  {
    ACE_Intrusive_Auto_Ptr<Job> job = creator_.create(definition());
    ASSERT_EQ(job->start(), 0);
    // Two recorded calls, is_active and check_condition, mean the run is blocked in the hook.
    ASSERT_TRUE(eventually([] { return script().recorded().size() == 2; }));
  }  // the host's reference is gone while the run is in check_condition
  // The running thread still holds the job after the host's reference is gone.
  EXPECT_EQ(live_jobs, 1);
  release.set_value();
  // Once released, the run finishes all five calls and the last reference drops, destroying the
  // job.
  EXPECT_TRUE(eventually([] { return live_jobs == 0; }));
  EXPECT_EQ(script().recorded().size(), 5u) << "the run went on to its end";
}

// ---- control actions ----

TEST_F(Job_Template_Test, ControllableActionsOnlyRequestStates)
{
  struct Case {
    const char* name;
    std::function<int(Job&)> action;
    Job_State state;
  };
  const Case cases[] = {
      {"stop", [](Job& j) { return j.stop(); }, JOB_STATE_CANCELING},
      {"pause", [](Job& j) { return j.pause(); }, JOB_STATE_PAUSING},
      {"resume", [](Job& j) { return j.resume(); }, JOB_STATE_RUNNING},
      {"switch", [](Job& j) { return j.switch_over(); }, JOB_STATE_SWITCHING},
      {"abort with options", [](Job& j) { return j.abort(); }, JOB_STATE_CANCELING},
      {"abort",
       [](Job& j) {
         // Valid because creator_ builds Counted_Job<Test_Backup_Executor> for the default backup
         // definition.
         return static_cast<Counted_Job<Test_Backup_Executor>&>(j).abort_without_options();
       },
       JOB_STATE_ABORTING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACE_Intrusive_Auto_Ptr<Job> job = creator_.create(definition());
    // Every action starts from IDLE, so the resulting state shows only what that action requested.
    job->state(JOB_STATE_IDLE);
    EXPECT_EQ(c.action(*job), 0);
    EXPECT_EQ(job->state(), c.state);
  }
  // Each action only sets a state; none of them calls the executor.
  EXPECT_TRUE(script().recorded().empty()) << "no executor is built for a state request";
}

TEST_F(Job_Template_Test, DefaultJobRefusesStopAndResume)
{
  Default_Creator creator;
  ACE_Intrusive_Auto_Ptr<Job> job = creator.create(definition());
  job->state(JOB_STATE_RUNNING);
  // The default job returns -1 for stop, resume and pause, and leaves the state unchanged.
  EXPECT_EQ(job->stop(), -1);
  EXPECT_EQ(job->resume(), -1);
  EXPECT_EQ(job->pause(), -1);
  EXPECT_EQ(job->state(), JOB_STATE_RUNNING);
  // abort is still accepted and requests CANCELING.
  EXPECT_EQ(job->abort(), 0);
  EXPECT_EQ(job->state(), JOB_STATE_CANCELING);
}

TEST_F(Job_Template_Test, ActionsBuildAFreshExecutorEach)
{
  Job_Definition_var def = definition();
  ACE_Intrusive_Auto_Ptr<Job> job = creator_.create(def);
  // remove(false) calls only the executor's remove.
  EXPECT_EQ(job->remove(false), 0);
  EXPECT_EQ(script().recorded(), std::vector<std::string>{"remove"});

  SetUp();
  // The job holds this same definition object, so the on-demand schedule set here reaches it.
  // remove(true) then also calls remove_ondemand, before remove.
  def->schedule = std::make_shared<Job_Schedule>(Job_Schedule::TYPE_ONDEMAND);
  EXPECT_EQ(job->remove(true), 0);
  EXPECT_EQ(script().recorded(), (std::vector<std::string>{"remove_ondemand", "remove"}));

  SetUp();
  EXPECT_EQ(job->update(def), 0);
  EXPECT_EQ(job->setup_ondemand(), 0);
  script().setup_ondemand = false;
  // setup_ondemand passes the Script's failure through as -1.
  EXPECT_EQ(job->setup_ondemand(), -1);
  EXPECT_EQ(script().recorded(),
            (std::vector<std::string>{"update", "setup_ondemand", "setup_ondemand"}));
  // Update and setup_ondemand leave no executor alive once they return.
  EXPECT_EQ(live_executors, 0);

  SetUp();
  EXPECT_EQ(job->rollback(), 0);
  // The rollback is awaited by polling, because its call can be recorded after rollback() returns.
  EXPECT_TRUE(eventually([] { return script().recorded() == std::vector<std::string>{"rollback"}; }));
}

TEST_F(Job_Template_Test, CreatorMakesJobsByDefinitionType)
{
  ACE_Intrusive_Auto_Ptr<Job> backup = creator_.create(definition(JOB_DEFINITION_BACKUP));
  EXPECT_NE(dynamic_cast<Controllable_Job_T<Test_Backup_Executor>*>(backup.get()), nullptr);
  ACE_Intrusive_Auto_Ptr<Job> restore = creator_.create(definition(JOB_DEFINITION_RESTORE));
  EXPECT_NE(dynamic_cast<Controllable_Job_T<Test_Restore_Executor>*>(restore.get()), nullptr);
  // The creator hands out the job's one reference.
  EXPECT_EQ(backup->add_reference(), 2);
  EXPECT_EQ(backup->remove_reference(), 1);

  for (const Job_Definition_Type other : {JOB_DEFINITION_NONE, JOB_DEFINITION_STANDBY}) {
    // A sentinel value, to show that refusing these types leaves errno untouched.
    errno = 1234;
    EXPECT_FALSE(creator_.create(definition(other)));
    EXPECT_EQ(errno, 1234);
  }
  testbed::Log_Capture log;
  // A null definition is refused and logged as an emergency, unlike an unsupported type, which
  // only returns null.
  EXPECT_FALSE(creator_.create(Job_Definition_var()));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "def is NULL"));
}

} // namespace

} // namespace job_test

// gtest owns its environments.
::testing::Environment* const scratch_root =
    ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);
