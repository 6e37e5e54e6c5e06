// The servant task scheduler with real starter processes: limits observed by the servants
// themselves, answers, retries, faults, stop and clean-up.
#include "platform/job/job_activity.h"
#include "platform/json/json_dump.h"
#include "platform/servant/process_env.h"
#include "platform/servant/servant_task_scheduler.h"
#include "tests/servant/servant_test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace servant_test;

// Reads the first number in a file a servant wrote; a missing or unreadable file leaves the value
// 0, so the checks of at least 1 below also catch a file that was never written.
long read_long(const std::string& path)
{
  std::ifstream in(path);
  long v = 0;
  in >> v;
  return v;
}

// Records every start-up and every answer; the result callback answers the "code" of a
// successful answer, or what `on_error` says for an error response.
class Recorder {
public:
  // on_error is what the result callback returns for an error response, a crash or exit included;
  // RESULT_FAILED ends the task, and tests that want such answers retried pass
  // RESULT_FAILED_RETRY.
  explicit Recorder(int on_error = Servant_Task_Scheduler::RESULT_FAILED) : on_error_(on_error) {}

  Servant_Task_Scheduler::Startup_Callback startup()
  {
    // The start-up is counted before refuse_ is looked at, so a refused start-up still counts;
    // returning false makes the scheduler fail the task with no process started. A task without
    // "vm_name" is prepared under the name "FusionCompute".
    return [this](Servant& s, const json_spirit::Object& params) {
      std::string name = "FusionCompute";
      json_spirit::object_get(params, "vm_name", name);
      {
        std::lock_guard<std::mutex> guard(lock_);
        ++startups_;
        if (refuse_)
          return false;
      }
      // prepare runs outside the lock, so a slow preparation of one servant does not hold up the
      // counters or the result callbacks of others.
      if (prepare(s, name) != 0)
        return false;
      // What this servant's start-up did, for the servant to report.
      std::string mark;
      json_spirit::object_get(params, "mark", mark);
      // Without a mark nothing is set; with one, FC_TEST_MARK goes into the environment of this
      // servant's process, which the "env" mode reports back, so an answer shows which task's
      // start-up prepared its servant.
      return mark.empty() ||
             s.get_process_options().setenv("FC_TEST_MARK", "%s", mark.c_str()) == 0;
    };
  }

  Servant_Task_Scheduler::Result_Callback result()
  {
    // Every answer, error or not, is kept before the code is chosen. A response returns its "code"
    // field, and 0 when the result is not an object or has no code; so a servant answering code 2
    // asks for a retry and code 1 fails the task, as the retry test relies on.
    return [this](JSON_RPC_Object_var r) {
      std::lock_guard<std::mutex> guard(lock_);
      answers_.push_back(*r);
      if (r->type != JSON_RPC_Object::TYPE_RESPONSE)
        return on_error_;
      int code = 0;
      if (r->result.type() == json_spirit::obj_type)
        json_spirit::object_get(r->result.get_obj(), "code", code);
      return code;
    };
  }

  void refuse() { refuse_ = true; }
  int startups() const
  {
    std::lock_guard<std::mutex> guard(lock_);
    return startups_;
  }
  std::vector<JSON_RPC_Object> answers() const
  {
    std::lock_guard<std::mutex> guard(lock_);
    return answers_;
  }
  // Answers per request id.
  std::map<int, int> per_task() const
  {
    // Counts answers by request id; a task tried once and retried twice maps to 3.
    std::map<int, int> n;
    for (const JSON_RPC_Object& a : answers())
      ++n[a.id.get_int()];
    return n;
  }

private:
  const int on_error_;
  mutable std::mutex lock_;  // guards the members below
  bool refuse_ = false;
  // Counts every call of the start-up callback, refused ones included.
  int startups_ = 0;
  std::vector<JSON_RPC_Object> answers_;
};

class Scheduler_Test : public ::testing::Test {
protected:
  // Runs after every test: a servant process still listed by children() fails the test that left
  // it.
  void TearDown() override
  {
    EXPECT_EQ(children(), std::vector<int>()) << "a servant process was left";
  }
  // Waits like the executors: while running, in short steps (a hang guard, not a timing).
  static void run_to_end(Servant_Task_Scheduler& s)
  {
    // 6000 steps of 20 ms make the 120 s guard; wait() is called after it either way, so the
    // scheduler is always waited for before the scheduler is destroyed.
    for (int i = 0; i < 6000 && s.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(s.is_running()) << "the scheduler still runs after the hang guard of 120 s";
    s.wait();
  }
};

TEST_F(Scheduler_Test, AnswersEqualTheirRequestsAndStartUpRunsForEachServant)
{
  // The second argument is the queue limit: RefusesWhatItCannotDo shows that with 2, a third
  // enqueue is refused.
  Servant_Task_Scheduler s(METHOD, 1024);
  Recorder rec;
  // A stop callback that always answers false: the job is never stopped.
  ASSERT_TRUE(s.register_stop_callback([] { return false; }));
  std::map<int, json_spirit::Object> sent;
  for (int i = 0; i < 8; ++i) {
    // Even tasks echo their params, odd ones report their environment; each task carries its own
    // mark, so the odd answers check that start-up ran for the very servant of that task.
    json_spirit::Object params{{"mode", i % 2 == 0 ? "echo" : "env"},
                               {"vm_name", "vm-" + std::to_string(i)},
                               {"mark", "task-" + std::to_string(i)},
                               {"disks", json_spirit::Array{i, i + 1}}};
    int id = 0;
    // The id written back is the request id the answer carries, which is how answers are matched
    // to what was sent.
    ASSERT_TRUE(s.enqueue_task(params, "vrm-host", 0, "backup_vm_" + std::to_string(i), &id));
    sent[id] = params;
  }
  // Tasks are queued before activation; three servants at a time work through the eight.
  ASSERT_TRUE(s.activate(3, rec.startup(), rec.result()));
  run_to_end(s);

  // Each task gets a servant of its own and start-up runs once per servant: 8 start-ups and 8
  // servants for 8 tasks, though at most 3 run at once.
  EXPECT_EQ(rec.startups(), 8);
  EXPECT_EQ(s.started_servants(), 8u);
  const std::vector<JSON_RPC_Object> answers = rec.answers();
  ASSERT_EQ(answers.size(), 8u);
  for (const JSON_RPC_Object& a : answers) {
    ASSERT_EQ(a.type, JSON_RPC_Object::TYPE_RESPONSE) << a.errmsg;
    const json_spirit::Object& params = sent.at(a.id.get_int());
    std::string mode;
    json_spirit::object_get(params, "mode", mode);
    if (mode == "echo") {
      // The written JSON texts are compared, so the echo must also keep the fields in their order.
      EXPECT_EQ(json_spirit::write(a.result), json_spirit::write(params));
    } else {
      // The servant of this very task was prepared by the start-up callback.
      std::string mark, expected;
      json_spirit::object_get(a.result.get_obj(), "FC_TEST_MARK", mark);
      json_spirit::object_get(params, "mark", expected);
      EXPECT_EQ(mark, expected);
    }
  }
}

TEST_F(Scheduler_Test, ServantsObserveTheLimitsOfAllAndOfEachOwner)
{
  // The "count" servants keep their counts in this directory: the files read below hold the most
  // servants running at once overall and per owner, and how many of each owner still run.
  const std::string dir = scratch() + "/count";
  std::filesystem::create_directories(dir);
  Servant_Task_Scheduler s(METHOD, 1024);
  Recorder rec;
  ASSERT_TRUE(s.register_stop_callback([] { return false; }));
  // Each owner may run 2 servants at once, and all together 4 (the activate below); 15 tasks of
  // 150 ms each make the servants overlap.
  ASSERT_TRUE(s.enable_owner_limit(2));
  const std::vector<std::string> owners = {"vrm-a", "vrm-b", "vrm-c"};
  for (int i = 0; i < 15; ++i) {
    // Owners are given in turn: i = 0, 3, 6 go to vrm-a, i = 1, 4, 7 to vrm-b, so each owner gets
    // 5 tasks.
    const std::string owner = owners[static_cast<std::size_t>(i) % owners.size()];
    ASSERT_TRUE(s.enqueue_task({{"mode", "count"}, {"dir", dir}, {"owner", owner}, {"ms", 150}},
                               owner, 0, "task", nullptr));
  }
  ASSERT_TRUE(s.activate(4, rec.startup(), rec.result()));
  run_to_end(s);

  EXPECT_EQ(rec.answers().size(), 15u);
  for (const JSON_RPC_Object& a : rec.answers())
    EXPECT_EQ(a.type, JSON_RPC_Object::TYPE_RESPONSE) << a.errmsg;
  // The servants count themselves, so a maximum over 4 overall or over 2 for an owner shows the
  // scheduler ran too many at once.
  const long all = read_long(dir + "/max-all");
  EXPECT_GE(all, 1);
  EXPECT_LE(all, 4) << "more servants ran at once than the scheduler allows";
  for (const std::string& o : owners) {
    EXPECT_GE(read_long(dir + "/max-owner-" + o), 1) << o;
    EXPECT_LE(read_long(dir + "/max-owner-" + o), 2) << "owner " << o << " ran over its limit";
    // A count back at 0 shows each servant of the owner finished and took itself off the count.
    EXPECT_EQ(read_long(dir + "/running-owner-" + o), 0) << o;
  }
}

TEST_F(Scheduler_Test, RetriesFollowTheResultCodeWithinTheLimit)
{
  struct Case {
    const char* what;
    // -1u wraps to the largest unsigned value and only marks the case where enable_retry is not
    // called.
    unsigned int retries;  // enable_retry; -1u: not enabled
    json_spirit::Object params;
    int attempts;
    int last_code;
  };
  const std::string counter = scratch() + "/attempts";
  // Code 2 with a limit of 3 gives 1 + 3 = 4 attempts; a limit of 0, or no enable_retry, gives 1.
  // "fail_first" 2 fails two attempts and the third answers 0, so 3 attempts. Code 1 is a failure
  // and is not retried.
  const std::vector<Case> cases = {
      {"always retry, limit 3", 3, {{"mode", "code"}, {"code", 2}}, 4, 2},
      {"always retry, limit 0", 0, {{"mode", "code"}, {"code", 2}}, 1, 2},
      {"always retry, retries never enabled", -1u, {{"mode", "code"}, {"code", 2}}, 1, 2},
      {"succeeds on the third attempt", 3,
       {{"mode", "code"}, {"counter", counter}, {"fail_first", 2}}, 3, 0},
      {"failure is not retried", 3, {{"mode", "code"}, {"code", 1}}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter must be gone before each case so that fail_first counts from the first attempt
    // of this case.
    std::filesystem::remove(counter);
    Servant_Task_Scheduler s(METHOD, 1024);
    Recorder rec;
    ASSERT_TRUE(s.register_stop_callback([] { return false; }));
    if (c.retries != -1u) {
      // Before activate, since enable_retry is refused after it.
      ASSERT_TRUE(s.enable_retry(c.retries, 0));
    }
    ASSERT_TRUE(s.enqueue_task(c.params, "vrm-host", 0, "task", nullptr));
    ASSERT_TRUE(s.activate(2, rec.startup(), rec.result()));
    run_to_end(s);
    // Each attempt runs in a new servant with its own start-up, so start-ups equal attempts.
    EXPECT_EQ(rec.startups(), c.attempts);
    const std::vector<JSON_RPC_Object> answers = rec.answers();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(c.attempts));
    int code = -1;
    // Only the last answer decides the task, so its code is the one checked.
    json_spirit::object_get(answers.back().result.get_obj(), "code", code);
    EXPECT_EQ(code, c.last_code);
  }
}

TEST_F(Scheduler_Test, CrashedServantsGiveErrorResponsesAndMayBeRetried)
{
  Servant_Task_Scheduler s(METHOD, 1024);
  // An error response asks for a retry, like a servant answering code 2.
  Recorder rec(Servant_Task_Scheduler::RESULT_FAILED_RETRY);
  ASSERT_TRUE(s.register_stop_callback([] { return false; }));
  // Up to 2 retries: the crash and the exit each get 1 + 2 = 3 answers, the echo answers once.
  ASSERT_TRUE(s.enable_retry(2, 0));
  int crash = 0, quit = 0, echo = 0;
  ASSERT_TRUE(s.enqueue_task({{"mode", "crash"}}, "vrm-host", 0, "crash", &crash));
  ASSERT_TRUE(s.enqueue_task({{"mode", "exit"}, {"status", 3}}, "vrm-host", 0, "quit", &quit));
  ASSERT_TRUE(s.enqueue_task({{"mode", "echo"}}, "vrm-host", 0, "echo", &echo));
  ASSERT_TRUE(s.activate(2, rec.startup(), rec.result()));
  run_to_end(s);

  // Compares the whole map, so a task answered too often, or an answer under an unknown id, fails
  // too.
  EXPECT_EQ(rec.per_task(), (std::map<int, int>{{crash, 3}, {quit, 3}, {echo, 1}}));
  for (const JSON_RPC_Object& a : rec.answers()) {
    if (a.id.get_int() == echo) {
      EXPECT_EQ(a.type, JSON_RPC_Object::TYPE_RESPONSE);
      continue;
    }
    // A servant that dies gives no answer of its own; the scheduler makes an internal error that
    // names the signal or the exit status.
    ASSERT_EQ(a.type, JSON_RPC_Object::TYPE_RESPONSE_ERROR);
    EXPECT_EQ(a.errnum, JSON_RPC_E_INTERNAL_ERROR);
    EXPECT_NE(a.errmsg.find(a.id.get_int() == crash ? "ended by signal" : "exited with status 3"),
              std::string::npos)
        << a.errmsg;
  }
}

TEST_F(Scheduler_Test, RefusedStartUpFailsTheTaskWithoutAProcess)
{
  Servant_Task_Scheduler s(METHOD, 1024);
  Recorder rec;
  rec.refuse();
  ASSERT_TRUE(s.register_stop_callback([] { return false; }));
  ASSERT_TRUE(s.enqueue_task({{"mode", "echo"}}, "vrm-host", 0, "task", nullptr));
  ASSERT_TRUE(s.activate(1, rec.startup(), rec.result()));
  run_to_end(s);
  // A refused start-up starts no process, and since retries are not enabled the task ends after
  // its single error answer.
  EXPECT_EQ(s.started_servants(), 0u);
  ASSERT_EQ(rec.answers().size(), 1u);
  EXPECT_EQ(rec.answers()[0].type, JSON_RPC_Object::TYPE_RESPONSE_ERROR);
  // The error answer comes from the scheduler, and its message says the servant could not be
  // prepared.
  EXPECT_NE(rec.answers()[0].errmsg.find("could not be prepared"), std::string::npos);
}

// A job canceled while its servants run: they see the cancel in the job's activity and answer;
// queued tasks never start.
TEST_F(Scheduler_Test, StopLetsServantsSeeTheCancelAndStartsNoMore)
{
  const std::string job = "servant-stop-job";
  Job_Activity_Map act;
  // The job's activity is opened, and created, as a running backup; the stop callback below
  // watches its state for the cancel.
  ASSERT_EQ(act.open(job, JOB_DEFINITION_BACKUP, true), 0);
  act->state = JOB_STATE_RUNNING;

  Servant_Task_Scheduler s(METHOD, 1024);
  // Far longer than the test: a servant that is ended instead of answering shows up as an
  // error response below.
  s.set_stop_grace_period(ACE_Time_Value(600));
  Recorder rec;
  ASSERT_TRUE(s.register_stop_callback([&act] { return act->state.load() == JOB_STATE_CANCELING; }));
  // Six tasks sleep 600000 ms, ten minutes, and carry the job's name, so only the cancel can end
  // them in time.
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(s.enqueue_task({{"mode", "sleep"}, {"ms", 600000}, {"job", job}}, "vrm-host", 0,
                               "task", nullptr));
  ASSERT_TRUE(s.activate(2, rec.startup(), rec.result()));
  // Cancel once both servants are inside their requests.
  for (int i = 0; i < 3000 && s.started_servants() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Both servants must be inside their requests before the cancel, or a servant started later
  // would change the counts below.
  ASSERT_EQ(s.started_servants(), 2u);
  act->state = JOB_STATE_CANCELING;
  run_to_end(s);

  EXPECT_TRUE(s.stopped());
  // Only the two servants that ran were started; the four tasks still queued never start and get
  // no answer.
  EXPECT_EQ(rec.startups(), 2);
  const std::vector<JSON_RPC_Object> answers = rec.answers();
  ASSERT_EQ(answers.size(), 2u);
  for (const JSON_RPC_Object& a : answers) {
    ASSERT_EQ(a.type, JSON_RPC_Object::TYPE_RESPONSE) << a.errmsg;
    // A servant that saw the cancel answers {"canceled":true} as a normal response; an error
    // response would mean it was ended instead.
    EXPECT_EQ(json_spirit::write(a.result), R"({"canceled":true})");
  }
  // Once stopped, the scheduler takes no more tasks.
  EXPECT_FALSE(s.enqueue_task({{"mode", "echo"}}, "vrm-host", 0, "late", nullptr));
}

// Servants that do not see the cancel are ended after the grace period, SIGTERM first and
// SIGKILL for those that ignore it; wait() leaves no process behind.
TEST_F(Scheduler_Test, StopEndsServantsThatOutliveTheGracePeriod)
{
  Servant_Task_Scheduler s(METHOD, 1024);
  s.set_stop_grace_period(ACE_Time_Value(0, 200 * 1000));
  Servant_Process::Limits limits;
  // Time between SIGTERM and SIGKILL for a servant that is being ended.
  limits.term_to_kill = std::chrono::milliseconds(300);
  s.set_process_limits(limits);
  Recorder rec;
  std::atomic<bool> stop{false};
  ASSERT_TRUE(s.register_stop_callback([&stop] { return stop.load(); }));
  ASSERT_TRUE(s.enqueue_task({{"mode", "sleep"}, {"ms", 600000}}, "vrm-host", 0, "a", nullptr));
  ASSERT_TRUE(s.enqueue_task({{"mode", "sleep"}, {"ms", 600000}, {"ignore_term", 1}}, "vrm-host",
                             0, "b", nullptr));
  // With "a" and "b" filling both places, "never" is still queued when the stop comes and never
  // starts.
  ASSERT_TRUE(s.enqueue_task({{"mode", "echo"}}, "vrm-host", 0, "never", nullptr));
  ASSERT_TRUE(s.activate(2, rec.startup(), rec.result()));
  for (int i = 0; i < 3000 && s.started_servants() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(s.started_servants(), 2u);
  stop = true;
  // wait() is called without polling, so wait() itself must end both servants and reap them;
  // TearDown then checks that no process is left.
  s.wait();

  EXPECT_FALSE(s.is_running());
  EXPECT_EQ(rec.startups(), 2);
  const std::vector<JSON_RPC_Object> answers = rec.answers();
  ASSERT_EQ(answers.size(), 2u);
  for (const JSON_RPC_Object& a : answers) {
    ASSERT_EQ(a.type, JSON_RPC_Object::TYPE_RESPONSE_ERROR);
    // Both were ended, "a" by SIGTERM and "b" only by SIGKILL, and each gets an error answer
    // naming why.
    EXPECT_NE(a.errmsg.find("was ended after its job stopped"), std::string::npos) << a.errmsg;
  }
}

TEST_F(Scheduler_Test, StoppedBeforeActivationRunsNothing)
{
  Servant_Task_Scheduler s(METHOD, 1024);
  Recorder rec;
  // Stopped from the start: activate still succeeds, but no start-up runs and no answer comes.
  ASSERT_TRUE(s.register_stop_callback([] { return true; }));
  ASSERT_TRUE(s.enqueue_task({{"mode", "echo"}}, "vrm-host", 0, "task", nullptr));
  ASSERT_TRUE(s.activate(2, rec.startup(), rec.result()));
  run_to_end(s);
  EXPECT_EQ(rec.startups(), 0);
  EXPECT_TRUE(rec.answers().empty());
}

// A caller waiting between polls of is_running() is woken by the finished callback: it must come
// once, after the last answer (retries included), with is_running() already false.
TEST_F(Scheduler_Test, FinishedCallbackComesOnceAfterTheLastAnswer)
{
  struct Case {
    const char* what;
    std::vector<json_spirit::Object> tasks;
    unsigned int retries;
    bool stopped;
    std::size_t answers;
  };
  // A code 2 answer with 2 retries is answered 3 times; with no task or a stop before activation
  // the callback still comes once, after 0 answers.
  const std::vector<Case> cases = {
      {"three tasks on two servants", {{{"mode", "echo"}}, {{"mode", "echo"}}, {{"mode", "echo"}}}, 0, false, 3},
      {"a task queued again twice", {{{"mode", "code"}, {"code", 2}}}, 2, false, 3},
      {"no task", {}, 0, false, 0},
      {"stopped before activation", {{{"mode", "echo"}}}, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Servant_Task_Scheduler s(METHOD, 16);
    // Error answers ask for a retry, as in the crash test.
    Recorder rec(Servant_Task_Scheduler::RESULT_FAILED_RETRY);
    const bool stopped = c.stopped;
    ASSERT_TRUE(s.register_stop_callback([stopped] { return stopped; }));
    ASSERT_TRUE(s.enable_retry(c.retries, 0));
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    bool running_at_call = true;
    std::size_t answers_at_call = 0;
    // The callback reads is_running() and the answers before taking m, so the test's lock is never
    // held while calling into the scheduler or the recorder.
    ASSERT_TRUE(s.set_finished_callback([&] {
      const bool running = s.is_running();
      const std::size_t answers = rec.answers().size();
      std::lock_guard<std::mutex> guard(m);
      ++calls;
      running_at_call = running;
      answers_at_call = answers;
      cv.notify_all();
    }));
    for (const json_spirit::Object& t : c.tasks)
      ASSERT_TRUE(s.enqueue_task(t, "vrm-host", 0, "task", nullptr));
    ASSERT_TRUE(s.activate(2, rec.startup(), rec.result()));
    {
      std::unique_lock<std::mutex> lk(m);
      // The predicate covers wakes that come early or that came before the wait began; 120 s is
      // only a hang guard.
      EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(120), [&] { return calls > 0; }))
          << "no finished callback within the hang guard of 120 s";
    }
    // After wait() the count must still be 1, so no second call may come while the scheduler winds
    // down.
    s.wait();
    std::lock_guard<std::mutex> guard(m);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(running_at_call);
    EXPECT_EQ(answers_at_call, c.answers);
    EXPECT_EQ(rec.answers().size(), c.answers);
    // set_finished_callback, like the other settings, is refused after activate.
    EXPECT_FALSE(s.set_finished_callback([] {})) << "after activate";
  }
}

TEST_F(Scheduler_Test, DestroyedWhileRunningStopsAndReapsItsServants)
{
  Recorder rec;
  {
    Servant_Task_Scheduler s(METHOD, 1024);
    // Zero grace: the servant is ended without waiting for it to answer.
    s.set_stop_grace_period(ACE_Time_Value::zero);
    ASSERT_TRUE(s.register_stop_callback([] { return false; }));
    ASSERT_TRUE(s.enqueue_task({{"mode", "sleep"}, {"ms", 600000}}, "vrm-host", 0, "a", nullptr));
    ASSERT_TRUE(s.enqueue_task({{"mode", "echo"}}, "vrm-host", 0, "b", nullptr));
    // One servant at a time: "a" sleeps ten minutes, so "b" is still queued when the scheduler
    // goes out of scope.
    ASSERT_TRUE(s.activate(1, rec.startup(), rec.result()));
    for (int i = 0; i < 3000 && s.started_servants() < 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only "a" started; the destructor stopped it, and "a" gets an error answer while "b" gets none.
  EXPECT_EQ(rec.startups(), 1);
  ASSERT_EQ(rec.answers().size(), 1u);
  EXPECT_EQ(rec.answers()[0].type, JSON_RPC_Object::TYPE_RESPONSE_ERROR);
}

TEST_F(Scheduler_Test, RefusesWhatItCannotDo)
{
  // A queue limit of 2.
  Servant_Task_Scheduler s(METHOD, 2);
  Recorder rec;
  // A per-owner limit of 0 is refused.
  EXPECT_FALSE(s.enable_owner_limit(0));
  EXPECT_FALSE(s.is_running());
  s.wait();  // never activated: returns at once
  ASSERT_TRUE(s.enqueue_task({{"mode", "echo"}}, "o", 0, "1", nullptr));
  ASSERT_TRUE(s.enqueue_task({{"mode", "echo"}}, "o", 0, "2", nullptr));
  EXPECT_FALSE(s.enqueue_task({{"mode", "echo"}}, "o", 0, "3", nullptr)) << "queue limit 2";
  // Zero servants and a missing start-up callback are refused, and neither counts as the
  // activation.
  EXPECT_FALSE(s.activate(0, rec.startup(), rec.result()));
  EXPECT_FALSE(s.activate(1, nullptr, rec.result()));
  ASSERT_TRUE(s.activate(1, rec.startup(), rec.result()));
  // A second activate is refused while the first still runs.
  EXPECT_FALSE(s.activate(1, rec.startup(), rec.result()));
  EXPECT_FALSE(s.enable_owner_limit(1)) << "after activate";
  EXPECT_FALSE(s.enable_retry(1, 0)) << "after activate";
  run_to_end(s);
  EXPECT_EQ(rec.answers().size(), 2u);
  // A finished scheduler takes no more tasks.
  EXPECT_FALSE(s.enqueue_task({{"mode", "echo"}}, "o", 0, "late", nullptr)) << "finished";
}

} // namespace
