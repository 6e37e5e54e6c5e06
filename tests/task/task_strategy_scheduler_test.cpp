// The dispatcher on its own thread with a real worker pool: admission, hand-out order, retries,
// silent re-queues, the stop and the final code of every task, on a manual clock.
#include "backup/models/task/details/retry_limit_queue_strategy.h"
#include "testbed/fixtures/log_capture.h"
#include "tests/task/gate.h"
#include "tests/task/manual_clock.h"
#include "tests/task/probe_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace task_test {
namespace {

// Starts the pool with n threads (and the matching dequeue limit), then the scheduler thread.
void start(Probe_Scheduler& s, int n)
{
  s.strategy()->reset_dequeue_limit(n);
  ASSERT_EQ(s.worker()->activate(static_cast<size_t>(n)), 0);
  ASSERT_EQ(s.activate(), 0);
}

Probe_Ptr make(const std::string& name, const std::string& owner, Probe_Task::Body body = {})
{
  return std::make_shared<Probe_Task>(name, owner, std::move(body));
}

TEST(Task_Strategy_Scheduler, activation_with_nothing_enqueued_ends_and_then_refuses_tasks)
{
  testbed::Log_Capture log;
  Manual_Clock clock(false);
  Probe_Scheduler s(clock);
  start(s, 2);
  EXPECT_EQ(s.wait(), 0);
  EXPECT_EQ(clock.wait_count(), 0u);  // the first check ended the loop

  // The thread has ended: a task accepted now would never run.
  Probe_Ptr late = make("late", "");
  EXPECT_FALSE(s.enqueue_task(late));
  EXPECT_EQ(late->id(), 0);
  EXPECT_FALSE(log.contains("Failed to enqueue task"));
}

TEST(Task_Strategy_Scheduler, one_task_run_once_keeps_its_bookkeeping)
{
  testbed::Log_Capture log;  // quiet
  Manual_Clock clock(true);
  Probe_Scheduler s(clock);
  Probe_Ptr t = make("one", "");
  ASSERT_TRUE(s.enqueue_task(t));
  EXPECT_EQ(t->id(), 1);
  start(s, 1);
  EXPECT_EQ(s.wait(), 0);
  EXPECT_EQ(t->enqueued_count(), 1u);
  EXPECT_NE(t->last_enqueue_time(), 0);
  EXPECT_LE(t->last_enqueue_time(), t->last_dequeue_time());
  EXPECT_LE(t->last_dequeue_time(), t->last_finished_time());
  EXPECT_EQ(t->state(), Task_Base::STATE_RUNNING);
  EXPECT_EQ(t->error(), Task_Base::CODE_SUCCESS);
  EXPECT_EQ(t->worker(), s.worker());
}

TEST(Task_Strategy_Scheduler, one_more_than_the_enqueue_limit_is_refused_and_its_id_skipped)
{
  testbed::Log_Capture log;
  Manual_Clock clock(true);
  Probe_Scheduler s(clock);
  s.strategy()->reset_enqueue_limit(3);
  std::atomic<int> first_runs{0};
  Probe_Ptr t1 = make("t1", "", [&](Probe_Task&) {
    return ++first_runs == 1 ? Task_Base::CODE_FAILED_RETRY : Task_Base::CODE_SUCCESS;
  });
  Probe_Ptr t2 = make("t2", ""), t3 = make("t3", ""), t4 = make("t4", "");
  ASSERT_TRUE(s.enqueue_task(t1));
  ASSERT_TRUE(s.enqueue_task(t2));
  ASSERT_TRUE(s.enqueue_task(t3));
  EXPECT_FALSE(s.enqueue_task(t4));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to enqueue task, id: 4, name: t4, count: 0.\n"));
  EXPECT_EQ(t4->error(), Task_Base::CODE_FAILED);
  EXPECT_EQ(t4->enqueued_count(), 0u);

  start(s, 1);
  EXPECT_EQ(s.wait(), 0);
  // t1's retry is the next queuing after the refusal: 4 is never given out again.
  EXPECT_TRUE(log.contains(LM_DEBUG, "Enqueueing task, id: 5, name: t1, owner: , count: 2.\n"));
  EXPECT_EQ(t1->error(), Task_Base::CODE_SUCCESS);
  EXPECT_EQ(t4->state(), Task_Base::STATE_INIT);
}

TEST(Task_Strategy_Scheduler, endless_retry_waits_the_interval_and_ends_failed_at_the_limit)
{
  testbed::Log_Capture log;
  Manual_Clock clock(true);
  Probe_Scheduler s(clock);
  auto retry = std::make_unique<Retry_Limit_Queue_Strategy<Probe_Task>>(clock);
  retry->reset(2, 30);
  ASSERT_TRUE(s.strategy()->add_strategy(std::move(retry)));

  struct Run {
    int id;
    unsigned count;
    Task_Base::Error error;
    ACE_Time_Value previous_finish;
    ACE_Time_Value start;
  };
  std::vector<Run> runs;  // written by the one worker thread, read after wait
  Probe_Ptr r = make("r", "", [&](Probe_Task& t) {
    runs.push_back({t.id(), t.enqueued_count(), t.error(), t.last_finished_tick(),
                    clock.monotonic_time()});
    return Task_Base::CODE_FAILED_RETRY;
  });
  ASSERT_TRUE(s.enqueue_task(r));
  start(s, 1);
  EXPECT_EQ(s.wait(), 0);

  ASSERT_EQ(runs.size(), 3u);  // the first run and two retries
  for (size_t k = 0; k < runs.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(runs[k].count, k + 1);
    EXPECT_EQ(runs[k].error, Task_Base::CODE_SUCCESS);  // reset by every admission
    if (k > 0) {
      // Not callable within the interval: put back silently, with new ids, in between.
      EXPECT_GT(runs[k].id, runs[k - 1].id + 1);
      EXPECT_GE(runs[k].start - runs[k].previous_finish, ACE_Time_Value(30));
    }
  }
  EXPECT_EQ(log.count("Task failed, id: "), 3u);
  EXPECT_EQ(log.count(", name: r, count: 3, enqueuing again.\n"), 1u);
  const std::string refused = "Failed to enqueue task, id: " + std::to_string(r->id()) +
                              ", name: r, count: 3.\n";
  EXPECT_TRUE(log.contains(LM_ERROR, refused));
  EXPECT_EQ(r->error(), Task_Base::CODE_FAILED);

  // Every wait of the loop ends at the next whole second, at most 1 s ahead: a stop is seen
  // within a second.
  const auto waits = clock.waits();
  ASSERT_FALSE(waits.empty());
  for (const Manual_Clock::Wait& w : waits) {
    EXPECT_EQ(w.deadline.usec(), 0);
    EXPECT_GT(w.deadline - w.began, ACE_Time_Value::zero);
    EXPECT_LE(w.deadline - w.began, ACE_Time_Value(1));
  }
}

TEST(Task_Strategy_Scheduler, a_task_put_back_unrun_goes_behind_its_owners_waiting_tasks)
{
  testbed::Log_Capture log;  // quiet
  Manual_Clock clock(true);
  Probe_Scheduler s(clock);
  Journal hooks, runs;
  auto spy = std::make_unique<Spy_Strategy>("spy", hooks);
  std::atomic<bool> hold_a{true};
  Probe_Task at_break;  // A's record as the put-back found it; written on the scheduler thread
  spy->call_answer = [&](const Probe_Ptr& t) { return t->name() != "A" || !hold_a; };
  spy->on_break = [&](const Probe_Ptr& t) {
    at_break.id(t->id());
    at_break.enqueued_count(t->enqueued_count());
    at_break.last_enqueue_time(t->last_enqueue_time());
    at_break.last_dequeue_time(t->last_dequeue_time());
    at_break.error(t->error());
    hold_a = false;
  };
  ASSERT_TRUE(s.strategy()->add_strategy(std::move(spy)));
  int a_id_when_run = 0;
  const auto body = [&](Probe_Task& t) {
    runs.add(t.name());
    if (t.name() == "A")
      a_id_when_run = t.id();
    return Task_Base::CODE_SUCCESS;
  };
  Probe_Ptr a = make("A", "x", body), b = make("B", "x", body), c = make("C", "x", body);
  for (Probe_Ptr* t : {&a, &b, &c})
    ASSERT_TRUE(s.enqueue_task(*t));
  start(s, 1);
  EXPECT_EQ(s.wait(), 0);

  EXPECT_EQ(runs.entries(), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(at_break.id(), 1);
  EXPECT_EQ(a_id_when_run, 4);  // larger than every id waiting with it
  // The put-back changed the id only.
  EXPECT_EQ(at_break.enqueued_count(), 1u);
  EXPECT_EQ(a->enqueued_count(), 1u);
  EXPECT_EQ(at_break.last_dequeue_time(), 0);
  EXPECT_EQ(at_break.error(), Task_Base::CODE_SUCCESS);
  const auto h = hooks.entries();
  EXPECT_EQ(std::count(h.begin(), h.end(), "spy:notify_enqueued:A"), 1);
  EXPECT_EQ(std::count(h.begin(), h.end(), "spy:notify_break:A"), 1);
}

TEST(Task_Strategy_Scheduler, a_pass_takes_one_task_per_owner_in_byte_order_of_the_owners)
{
  testbed::Log_Capture log;  // quiet
  Manual_Clock clock(false);  // no time-out passes: only completions wake the scheduler
  Probe_Scheduler s(clock);
  Journal hooks, passes;
  auto spy = std::make_unique<Spy_Strategy>("spy", hooks);
  spy->on_dequeued = [&](const Probe_Ptr& t) { passes.add("'" + t->owner() + "'"); };
  ASSERT_TRUE(s.strategy()->add_strategy(std::move(spy)));
  s.register_stop_callback([&] {
    passes.add("|");  // the stop test opens every pass
    return false;
  });
  Gate gate;
  std::atomic<int> started{0};
  const auto body = [&](Probe_Task&) {
    ++started;
    return gate.pass() ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED;
  };
  for (const char* owner : {"b", "", "a", "b", "", "a"}) {
    Probe_Ptr t = make(std::string("t") + owner, owner, body);
    ASSERT_TRUE(s.enqueue_task(t));
  }
  start(s, 6);
  // No completion before the first wait: what runs then was handed out by the passes that
  // follow one another at once, one task per owner each, empty owner first.
  ASSERT_TRUE(eventually([&] { return clock.wait_count() >= 1; }));
  EXPECT_EQ(passes.entries(),
            (std::vector<std::string>{"|", "''", "'a'", "'b'", "|", "''", "'a'", "'b'"}));
  EXPECT_TRUE(eventually([&] { return started == 6; }));
  gate.open();
  EXPECT_EQ(s.wait(), 0);
  EXPECT_EQ(started.load(), 6);

  std::vector<std::string> pass;
  size_t handed_out = 0;
  for (const std::string& e : passes.entries()) {
    if (e == "|") {
      pass.clear();
      continue;
    }
    EXPECT_EQ(std::count(pass.begin(), pass.end(), e), 0) << "owner " << e << " twice in a pass";
    pass.push_back(e);
    ++handed_out;
  }
  EXPECT_EQ(handed_out, 6u);
}

TEST(Task_Strategy_Scheduler, tasks_of_one_owner_fill_the_free_workers_without_waiting)
{
  testbed::Log_Capture log;  // quiet
  struct Case {
    int tasks;
    int workers;
    int running;  // at once, before any completion
  };
  const Case cases[] = {{8, 8, 8}, {3, 8, 3}, {8, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tasks) + " tasks, " + std::to_string(c.workers) + " workers");
    Manual_Clock clock(false);  // no time-out passes: only completions wake the scheduler
    Probe_Scheduler s(clock);
    Journal hooks;
    std::atomic<int> handed_out{0}, passes{0};
    auto spy = std::make_unique<Spy_Strategy>("spy", hooks);
    spy->on_dequeued = [&](const Probe_Ptr&) { ++handed_out; };
    ASSERT_TRUE(s.strategy()->add_strategy(std::move(spy)));
    s.register_stop_callback([&] {
      ++passes;
      return false;
    });
    Gate gate;
    std::atomic<int> running{0}, most{0};
    const auto body = [&](Probe_Task&) {
      const int now = ++running;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      const bool opened = gate.pass();
      --running;
      return opened ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED;
    };
    for (int i = 0; i < c.tasks; ++i) {
      Probe_Ptr t = make("t" + std::to_string(i), "", body);
      ASSERT_TRUE(s.enqueue_task(t));
    }
    start(s, c.workers);
    // The scheduler waits for the first time, and no task has ended yet.
    ASSERT_TRUE(eventually([&] { return clock.wait_count() >= 1; }));
    EXPECT_EQ(handed_out.load(), c.running);
    EXPECT_EQ(passes.load(), c.running);  // one task of the one owner per pass
    ASSERT_TRUE(eventually([&] { return running == c.running; })) << "hang: tasks never started";
    gate.open();
    EXPECT_EQ(s.wait(), 0);
    EXPECT_EQ(most.load(), c.running);
    EXPECT_EQ(handed_out.load(), c.tasks);
  }
}

TEST(Task_Strategy_Scheduler, stop_lets_the_running_tasks_finish_and_fails_the_waiting_ones)
{
  testbed::Log_Capture log;
  Manual_Clock clock(false);
  Probe_Scheduler s(clock);
  std::atomic<bool> stop{false};
  s.register_stop_callback([&] { return stop.load(); });
  Gate gate;
  std::atomic<int> started{0};
  std::vector<Probe_Ptr> tasks;
  for (int i = 0; i < 13; ++i) {
    const std::string owner = (i < 10 ? "o0" : "o1") + std::to_string(i % 10);
    tasks.push_back(make(owner, owner, [&, i](Probe_Task&) {
      ++started;
      if (!gate.pass())
        return Task_Base::CODE_FAILED;
      return i == 1 ? Task_Base::CODE_FAILED_RETRY : Task_Base::CODE_SUCCESS;
    }));
    ASSERT_TRUE(s.enqueue_task(tasks.back()));
  }
  start(s, 3);
  ASSERT_TRUE(eventually([&] { return started == 3; }));
  stop = true;
  gate.open();
  EXPECT_EQ(s.wait(), 0);

  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(tasks[0]->error(), Task_Base::CODE_SUCCESS);
  EXPECT_EQ(tasks[2]->error(), Task_Base::CODE_SUCCESS);
  // Asked for a retry after the stop: logged as such, then dropped as failed, without a
  // refusal message.
  EXPECT_EQ(tasks[1]->error(), Task_Base::CODE_FAILED);
  EXPECT_TRUE(log.contains(LM_DEBUG, "Task failed, id: 2, name: o01, count: 1, enqueuing again.\n"));
  EXPECT_FALSE(log.contains("Failed to enqueue task"));
  EXPECT_EQ(log.count("Task succeeded, id: "), 2u);
  for (size_t i = 3; i < tasks.size(); ++i) {
    SCOPED_TRACE(tasks[i]->name());
    EXPECT_EQ(tasks[i]->state(), Task_Base::STATE_INIT);  // never ran
    EXPECT_EQ(tasks[i]->error(), Task_Base::CODE_FAILED);
  }
  Probe_Ptr late = make("late", "");
  EXPECT_FALSE(s.enqueue_task(late));
}

TEST(Task_Strategy_Scheduler, a_task_the_pool_refuses_ends_failed_and_counted_finished)
{
  testbed::Log_Capture log;
  Manual_Clock clock(true);
  Probe_Scheduler s(clock);
  Probe_Ptr t = make("t", "");
  ASSERT_TRUE(s.enqueue_task(t));
  s.worker()->msg_queue()->deactivate();  // the FIFO now refuses every item
  start(s, 1);
  EXPECT_EQ(s.wait(), 0);
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to enqueue task to worker, id: 1, name: t, count: 1.\n"));
  EXPECT_EQ(t->error(), Task_Base::CODE_FAILED);
  EXPECT_EQ(t->state(), Task_Base::STATE_INIT);
  EXPECT_NE(t->last_finished_time(), 0);
  EXPECT_EQ(s.strategy()->task_dequeued_count(), 0);
  EXPECT_EQ(s.strategy()->task_enqueued_count(), 0);
}

} // namespace
} // namespace task_test
