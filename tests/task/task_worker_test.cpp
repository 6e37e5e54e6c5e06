// The worker pool: tasks run on its threads and come back through the callback; the sentinel
// ends every thread after the tasks ahead of it; what is left in the FIFO ends as CODE_FAILED.
#include "testbed/fixtures/log_capture.h"
#include "tests/task/probe_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace task_test {
namespace {

TEST(Task_Worker, stop_without_threads_returns_at_once_and_leaves_the_fifo_empty)
{
  testbed::Log_Capture log;  // quiet
  Probe_Worker pool;
  EXPECT_EQ(pool.stop(), 0);
  EXPECT_TRUE(pool.msg_queue()->is_empty());
}

TEST(Task_Worker, stop_runs_the_queued_tasks_then_ends_every_thread)
{
  testbed::Log_Capture log;
  Probe_Worker pool;
  std::mutex lock;
  std::vector<Probe_Ptr> called_back;  // guarded by lock
  pool.register_callback([&](Probe_Ptr& t) {
    std::lock_guard<std::mutex> guard(lock);
    called_back.push_back(t);
  });
  auto ok = std::make_shared<Probe_Task>("ok", "");
  auto again = std::make_shared<Probe_Task>(
    "again", "", [](Probe_Task&) { return Task_Base::CODE_FAILED_RETRY; });
  ok->id(7);
  ok->enqueued_count(2);
  // Queued before the threads start, so both are ahead of the sentinel.
  ASSERT_TRUE(pool.enqueue(ok));
  ASSERT_TRUE(pool.enqueue(again));
  ASSERT_EQ(pool.activate(3), 0);
  EXPECT_EQ(pool.stop(), 0);

  EXPECT_EQ(pool.thr_count(), 0u);
  EXPECT_TRUE(pool.msg_queue()->is_empty());
  ASSERT_EQ(called_back.size(), 2u);
  for (const Probe_Ptr* t : {&ok, &again}) {
    EXPECT_EQ((*t)->state(), Task_Base::STATE_RUNNING);
    EXPECT_EQ((*t)->worker(), &pool);
    EXPECT_EQ(t->use_count(), 2);  // this test's and called_back's: the FIFO's copies are gone
  }
  EXPECT_EQ(ok->error(), Task_Base::CODE_SUCCESS);
  // Retrying is the scheduler's business: the pool only stores the result.
  EXPECT_EQ(again->error(), Task_Base::CODE_FAILED_RETRY);
  EXPECT_TRUE(log.contains(LM_DEBUG, "Processing task, id: 7, name ok, count: 2.\n"));
}

TEST(Task_Worker, destroying_idle_threads_ends_them)
{
  testbed::Log_Capture log;  // quiet
  std::atomic<int> calls{0};
  {
    Probe_Worker pool;
    pool.register_callback([&](Probe_Ptr&) { ++calls; });
    ASSERT_EQ(pool.activate(4), 0);
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(Task_Worker, tasks_left_in_the_fifo_end_as_failed_without_a_callback)
{
  testbed::Log_Capture log;  // quiet
  std::atomic<int> calls{0};
  std::vector<Probe_Ptr> tasks;
  {
    Probe_Worker pool;
    pool.register_callback([&](Probe_Ptr&) { ++calls; });
    for (int i = 0; i < 3; ++i) {
      tasks.push_back(std::make_shared<Probe_Task>("left", ""));
      ASSERT_TRUE(pool.enqueue(tasks.back()));
    }
  }
  EXPECT_EQ(calls.load(), 0);
  for (const Probe_Ptr& t : tasks) {
    EXPECT_EQ(t->error(), Task_Base::CODE_FAILED);
    EXPECT_EQ(t->state(), Task_Base::STATE_INIT);
    EXPECT_EQ(t.use_count(), 1);
  }
}

} // namespace
} // namespace task_test
