// The facade the servants use: its preconditions and messages, the queue capacity, owners,
// retries, and the refusal of work once its scheduler thread has ended.
#include "backup/models/task/thread_task_scheduler.h"
#include "testbed/fixtures/log_capture.h"
#include "tests/task/gate.h"
#include "tests/task/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace task_test {
namespace {

struct Job {
  explicit Job(std::string n = std::string()) : name(std::move(n)) {}
  std::string name;
  std::atomic<int> calls{0};
  std::atomic<bool> started{false};
};
using Job_Ptr = std::shared_ptr<Job>;
using Scheduler = Thread_Task_Scheduler<Job>;

// The worker function most tests use: it counts the run and always answers CODE_SUCCESS, so each
// task enqueued before activation should end with calls equal to 1.
Task_Base::Error count_call(const Job_Ptr& job)
{
  ++job->calls;
  return Task_Base::CODE_SUCCESS;
}

TEST(Thread_Task_Scheduler, refuses_bad_arguments_with_their_messages)
{
  // Each case makes one call that must be refused, and gives the text expected in the single
  // emergency line that the refusal logs.
  struct Case {
    const char* what;
    std::function<bool(Scheduler&)> call;
    const char* message;  // after "Unexpected error in <file>:<line>, "
  };
  const Case cases[] = {
    {"no worker thread", [](Scheduler& s) { return s.activate(0, count_call); },
     "n_worker_threads(0) < 1:\n"},
    {"negative worker threads", [](Scheduler& s) { return s.activate(-2, count_call); },
     "n_worker_threads(-2) < 1:\n"},
    {"no worker function", [](Scheduler& s) { return s.activate(1, Scheduler::Worker()); },
     "worker is false:\n"},
    {"owner limit 0", [](Scheduler& s) { return s.enable_owner_limit(0); },
     "limit_per_owner(0) < 1:\n"},
    {"null parameters", [](Scheduler& s) { return s.enqueue_task(nullptr, "o", 0, "n", nullptr); },
     "params is NULL:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testbed::Log_Capture log;
    // A fresh scheduler for each case, so state left by one case's refused call cannot reach the
    // next case.
    Scheduler s(1024);
    EXPECT_FALSE(c.call(s));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LM_EMERGENCY);
    // rfind with position 0 tests that the line starts with the prefix; the file and line that
    // follow it vary, so the case's message is only searched for further on.
    EXPECT_EQ(lines[0].text.rfind("Unexpected error in ", 0), 0u);
    EXPECT_NE(lines[0].text.find(c.message), std::string::npos) << lines[0].text;
    // Nothing was started or added: the scheduler still runs a task.
    auto job = std::make_shared<Job>();
    // A null owner and an enqueue before activation; a later activate(1, count_call) must still be
    // accepted, which shows the refused call set no worker and started no thread.
    ASSERT_TRUE(s.enqueue_task(job, nullptr, 0, "after", nullptr));
    ASSERT_TRUE(s.activate(1, count_call));
    EXPECT_TRUE(s.wait());
    EXPECT_EQ(job->calls.load(), 1);
  }
}

TEST(Thread_Task_Scheduler, second_activation_is_refused_and_the_first_keeps_running)
{
  testbed::Log_Capture log;
  Scheduler s(1024);
  Gate gate;
  auto job = std::make_shared<Job>();
  ASSERT_TRUE(s.enqueue_task(job, "o", 0, "held", nullptr));
  // The worker keeps the one job inside gate.pass(), so the scheduler is still busy when the
  // second activation is tried.
  ASSERT_TRUE(s.activate(1, [&](const Job_Ptr& j) {
    ++j->calls;
    return gate.pass() ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED;
  }));
  // The second activate is refused with the "worker_ is true" line, the precondition that a worker
  // is already set.
  EXPECT_FALSE(s.activate(4, count_call));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "worker_ is true:\n"));
  // Opening the gate lets the held job finish; calls stays 1, so the refused activation ran
  // nothing.
  gate.open();
  EXPECT_TRUE(s.wait());
  EXPECT_EQ(job->calls.load(), 1);
}

TEST(Thread_Task_Scheduler, activation_with_nothing_to_do_ends_and_later_work_is_refused)
{
  testbed::Log_Capture log;
  Scheduler s(1024);
  // Nothing is queued, so the scheduler thread ends on its own and wait() returns true.
  ASSERT_TRUE(s.activate(2, count_call));
  EXPECT_TRUE(s.wait());
  auto job = std::make_shared<Job>();
  // Once that thread has ended, enqueue_task refuses and the job is never run.
  EXPECT_FALSE(s.enqueue_task(job, "o", 0, "late", nullptr));
  EXPECT_EQ(job->calls.load(), 0);
}

TEST(Thread_Task_Scheduler, accepts_up_to_its_capacity_before_activation)
{
  // Capacity 1 tests the edge where the first task already fills the queue; 1024 tests a larger
  // one.
  for (const int capacity : {1, 1024}) {
    SCOPED_TRACE(capacity);
    testbed::Log_Capture log;
    Scheduler s(capacity);
    std::vector<Job_Ptr> jobs;
    for (int i = 0; i < capacity; ++i) {
      jobs.push_back(std::make_shared<Job>());
      ASSERT_TRUE(s.enqueue_task(jobs.back(), nullptr, 0, "fits", nullptr));
    }
    auto extra = std::make_shared<Job>();
    EXPECT_FALSE(s.enqueue_task(extra, nullptr, 0, "extra", nullptr));
    // Ids count enqueue calls from 1, refused calls included: with capacity 1 the extra task gets
    // id 2, with 1024 it gets id 1025.
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to enqueue task, id: " +
                                         std::to_string(capacity + 1) + ", name: extra, count: 0.\n"));
    // Activated only after filling, so all the accepted tasks wait in the queue, and each must run
    // exactly once while the refused one never runs.
    ASSERT_TRUE(s.activate(4, count_call));
    EXPECT_TRUE(s.wait());
    for (const Job_Ptr& j : jobs)
      EXPECT_EQ(j->calls.load(), 1);
    EXPECT_EQ(extra->calls.load(), 0);
  }
}

TEST(Thread_Task_Scheduler, null_and_empty_owners_share_one_queue)
{
  testbed::Log_Capture log;  // quiet
  struct Case {
    const char* first_owner;
    const char* second_owner;
    bool share;
  };
  // Null and empty owners must name the same queue in either order; two different names must get
  // separate queues.
  const Case cases[] = {{nullptr, "", true}, {"", nullptr, true}, {"x", "y", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first_owner ? c.first_owner : "null") + "/" +
                 (c.second_owner ? c.second_owner : "null"));
    Manual_Clock clock(false);  // no time-out passes
    Scheduler s(1024, clock);
    // Limit 1 makes sharing visible: of two tasks in one owner's queue, the second is held until
    // the first ends.
    ASSERT_TRUE(s.enable_owner_limit(1));  // a shared queue then hands out one task
    Gate gate;
    auto first = std::make_shared<Job>("first"), second = std::make_shared<Job>("second");
    ASSERT_TRUE(s.enqueue_task(first, c.first_owner, 0, "first", nullptr));
    ASSERT_TRUE(s.enqueue_task(second, c.second_owner, 0, "second", nullptr));
    ASSERT_TRUE(s.activate(2, [&](const Job_Ptr& j) {
      j->started = true;
      return gate.pass() ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED;
    }));
    // The scheduler waits once its first pass is over.
    ASSERT_TRUE(eventually([&] { return clock.wait_count() >= 1 && first->started; }));
    // The first task is held at the gate; with a shared owner the second stays unstarted even
    // though a second worker is free.
    if (c.share)
      EXPECT_FALSE(second->started.load());  // behind the first, same owner
    else
      EXPECT_TRUE(eventually([&] { return second->started.load(); }));
    gate.open();
    EXPECT_TRUE(s.wait());
    // After the gate opens and the run ends, the second task has run in every case.
    EXPECT_TRUE(second->started.load());
  }
}

TEST(Thread_Task_Scheduler, a_task_that_always_asks_again_runs_retry_times_plus_one)
{
  testbed::Log_Capture log;
  Manual_Clock clock(true);
  Scheduler s(1024, clock);
  // Retry count 2: a task that answers CODE_FAILED_RETRY every time runs once and then twice
  // again, 3 calls in all.
  ASSERT_TRUE(s.enable_retry(2, 0));
  auto job = std::make_shared<Job>();
  ASSERT_TRUE(s.enqueue_task(job, nullptr, 0, "stubborn", nullptr));
  ASSERT_TRUE(s.activate(2, [](const Job_Ptr& j) {
    ++j->calls;
    return Task_Base::CODE_FAILED_RETRY;
  }));
  EXPECT_TRUE(s.wait());
  EXPECT_EQ(job->calls.load(), 3);
  // The refused fourth enqueue carries id 4 and count 3: after its third run the task is not
  // queued again.
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to enqueue task, id: 4, name: stubborn, count: 3.\n"));
}

TEST(Thread_Task_Scheduler, owner_limit_holds_an_owners_next_task_while_one_runs)
{
  testbed::Log_Capture log;  // quiet
  // Limit 0 skips enable_owner_limit, which would refuse 0, and gives the case without a limit to
  // compare with.
  for (const unsigned limit : {0u, 1u}) {  // 0: no owner limit
    SCOPED_TRACE(limit);
    Manual_Clock clock(false);
    Scheduler s(1024, clock);
    if (limit > 0) {
      ASSERT_TRUE(s.enable_owner_limit(limit));
    }
    Gate gate;
    auto first = std::make_shared<Job>("first"), second = std::make_shared<Job>("second");
    ASSERT_TRUE(s.enqueue_task(first, "disk", 0, "first", nullptr));
    ASSERT_TRUE(s.enqueue_task(second, "disk", 0, "second", nullptr));
    ASSERT_TRUE(s.activate(2, [&](const Job_Ptr& j) {
      j->started = true;
      return gate.pass() ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED;
    }));
    ASSERT_TRUE(eventually([&] { return clock.wait_count() >= 1 && first->started; }));
    // Let the wait time out: the next pass may hand out the owner's second task only when no
    // limit holds it back.
    clock.advance(ACE_Time_Value(3));
    if (limit > 0) {
      // With the limit, a second pass happens (wait_count reaches 2) and still the owner's second
      // task stays unstarted.
      ASSERT_TRUE(eventually([&] { return clock.wait_count() >= 2; }));
      EXPECT_FALSE(second->started.load());
    } else {
      EXPECT_TRUE(eventually([&] { return second->started.load(); }));
    }
    gate.open();
    EXPECT_TRUE(s.wait());
    EXPECT_TRUE(second->started.load());
  }
}

TEST(Thread_Task_Scheduler, free_workers_fill_up_to_the_owner_limit_at_once)
{
  testbed::Log_Capture log;  // quiet
  Manual_Clock clock(false);   // no time-out passes: only completions wake the scheduler
  Scheduler s(1024, clock);
  // Five tasks of one owner, four workers and limit 2: two tasks may run at once, the other three
  // must wait.
  ASSERT_TRUE(s.enable_owner_limit(2));
  Gate gate;
  std::atomic<int> running{0};
  std::vector<Job_Ptr> jobs;
  for (int i = 0; i < 5; ++i) {
    jobs.push_back(std::make_shared<Job>());
    ASSERT_TRUE(s.enqueue_task(jobs.back(), "disk", 0, "chunk", nullptr));
  }
  ASSERT_TRUE(s.activate(4, [&](const Job_Ptr& j) {
    ++j->calls;
    ++running;
    const bool opened = gate.pass();
    --running;
    return opened ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED;
  }));
  // Both of the owner's first two tasks must be inside the gate at once before any completion;
  // running counts the workers there.
  ASSERT_TRUE(eventually([&] { return clock.wait_count() >= 1 && running == 2; }))
    << "hang: the owner's first two tasks never ran together";
  // Two workers stay free: the limit, not the pass, holds the owner's other tasks back.
  int called = 0;
  for (const Job_Ptr& j : jobs)
    called += j->calls.load();
  // Two calls so far: three tasks wait though two workers are free, held back by the limit alone.
  EXPECT_EQ(called, 2);
  gate.open();
  EXPECT_TRUE(s.wait());
  for (const Job_Ptr& j : jobs)
    EXPECT_EQ(j->calls.load(), 1);
}

} // namespace
} // namespace task_test
