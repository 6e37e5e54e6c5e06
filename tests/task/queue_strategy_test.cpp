// The admission, hand-out and run-now rules of the composite strategy with its owner-limit and
// retry-limit sub-strategies, the counts and bookkeeping it keeps, and the task record itself.
#include "backup/models/task/details/owner_limit_queue_strategy.h"
#include "backup/models/task/details/queue_strategy_impl.h"
#include "backup/models/task/details/retry_limit_queue_strategy.h"
#include "testbed/fixtures/log_capture.h"
#include "tests/task/manual_clock.h"
#include "tests/task/probe_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace task_test {
namespace {

// Builds a fresh probe task with the given name and owner; the owner defaults to empty. Each call
// makes a distinct object, so a test that needs the same task twice must keep and reuse the
// returned pointer.
Probe_Ptr task(const std::string& name, const std::string& owner = std::string())
{
  return std::make_shared<Probe_Task>(name, owner);
}

// Counts the journal entries equal to entry, which take the form "name:method:task". It returns 0
// when that sub-strategy was never consulted, so a case can check that the composite stopped
// before reaching it.
size_t asked(const Journal& j, const std::string& entry)
{
  const auto e = j.entries();
  return static_cast<size_t>(std::count(e.begin(), e.end(), entry));
}

// A default-built record is all zeros and empty strings, in STATE_INIT with CODE_SUCCESS. Other
// tests lean on these defaults: a zero last_finished_tick is how a task that never finished looks.
TEST(Task_Record, starts_empty)
{
  const Probe_Task t;
  EXPECT_EQ(t.id(), 0);
  EXPECT_EQ(t.weight(), 0);
  EXPECT_EQ(t.name(), "");
  EXPECT_EQ(t.owner(), "");
  EXPECT_EQ(t.uuid(), "");
  EXPECT_EQ(t.enqueued_count(), 0u);
  EXPECT_EQ(t.last_enqueue_time(), 0);
  EXPECT_EQ(t.last_dequeue_time(), 0);
  EXPECT_EQ(t.last_finished_time(), 0);
  EXPECT_EQ(t.last_finished_tick(), ACE_Time_Value::zero);
  EXPECT_EQ(t.worker(), nullptr);
  EXPECT_EQ(t.state(), Task_Base::STATE_INIT);
  EXPECT_EQ(t.error(), Task_Base::CODE_SUCCESS);
}

TEST(Queue_Strategy, admission_rules)
{
  // The composite counts a queue as full when waiting minus handed_out reaches enqueue_limit. With
  // limit 4, 4 admitted and 1 handed out, 3 wait and the task is admitted. Each refusal by the
  // composite's own limit happens before any sub-strategy is asked.
  struct Case {
    const char* what;
    int enqueue_limit;
    int waiting;       // tasks admitted before
    int handed_out;    // of those, handed out since
    int retry_limit;   // -1: no retry strategy
    unsigned admissions;  // the task's admissions so far
    bool admitted;
    bool spy_asked;    // the sub-strategy after the retry limit was consulted
  };
  // For the retry limit, admissions counts earlier admissions. Limit 3 admits counts 0 to 3, the
  // first admission plus three retries, and refuses count 4. The retry strategy is added before
  // the spy, so its refusal keeps the spy from being asked.
  const Case cases[] = {
    {"room left", 4, 3, 0, -1, 0, true, true},
    {"queue full: no sub-strategy asked", 4, 4, 0, -1, 0, false, false},
    {"full queue with one handed out has room again", 4, 4, 1, -1, 0, true, true},
    {"limit 0 admits nothing", 0, 0, 0, -1, 0, false, false},
    {"default limit 1024, 1023 waiting", 1024, 1023, 0, -1, 0, true, true},
    {"default limit 1024, 1024 waiting", 1024, 1024, 0, -1, 0, false, false},
    {"retry limit 3, first admission", 1024, 0, 0, 3, 0, true, true},
    {"retry limit 3, fourth admission (third retry)", 1024, 0, 0, 3, 3, true, true},
    {"retry limit 3, fifth admission refused", 1024, 0, 0, 3, 4, false, false},
    {"retry limit 0, first admission", 1024, 0, 0, 0, 0, true, true},
    {"retry limit 0, any retry refused", 1024, 0, 0, 0, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new journal and strategy for every case, so counts and journal entries never carry over
    // from one case to the next.
    Journal journal;
    Probe_Strategy strategy;
    strategy.reset_enqueue_limit(c.enqueue_limit);
    if (c.retry_limit >= 0) {
      auto retry = std::make_unique<Retry_Limit_Queue_Strategy<Probe_Task>>();
      // The second argument is the retry interval, 0 here, so only the retry limit decides these
      // cases.
      retry->reset(static_cast<unsigned>(c.retry_limit), 0);
      ASSERT_TRUE(strategy.add_strategy(std::move(retry)));
    }
    ASSERT_TRUE(strategy.add_strategy(std::make_unique<Spy_Strategy>("spy", journal)));
    // Every filler admitted raises the composite's waiting count. The first handed_out of them are
    // then dequeued, which takes them out of that count again.
    for (int i = 0; i < c.waiting; ++i) {
      const Probe_Ptr filler = task("filler");
      strategy.notify_enqueued(filler);
      if (i < c.handed_out)
        strategy.notify_dequeued(filler);
    }
    const Probe_Ptr t = task("t");
    // Sets the task's admission counter directly, without notify_enqueued, so the composite's own
    // waiting count stays as the fillers left it.
    t->enqueued_count(c.admissions);
    EXPECT_EQ(strategy.enqueue_able(t), c.admitted);
    EXPECT_EQ(asked(journal, "spy:enqueue_able:t"), c.spy_asked ? 1u : 0u);
  }
}

TEST(Queue_Strategy, hand_out_rules)
{
  // The pool is full when handed-out minus finished reaches dequeue_limit. With limit 2, two
  // running and one finished, 1 < 2, so the pool is not full. The owner-limit strategy counts
  // running tasks per owner, and the empty string is an owner of its own.
  struct Case {
    const char* what;
    int dequeue_limit;
    unsigned owner_limit;  // 0: no owner-limit strategy
    std::vector<std::string> running;  // owners of the tasks handed out before
    int finished;          // of those, finished since (from the first)
    std::string owner;     // owner of the task asked about
    bool handed_out;
    bool spy_asked;
  };
  const Case cases[] = {
    {"pool has a free thread", 2, 0, {"a"}, 0, "b", true, true},
    {"pool full: no sub-strategy asked", 2, 0, {"a", "b"}, 0, "c", false, false},
    {"pool full, one finished", 2, 0, {"a", "b"}, 1, "c", true, true},
    {"owner at its limit", 8, 2, {"a", "a"}, 0, "a", false, false},
    {"other owner while one is at its limit", 8, 2, {"a", "a"}, 0, "b", true, true},
    {"owner back under its limit", 8, 2, {"a", "a"}, 1, "a", true, true},
    {"owner never seen", 8, 2, {"a", "a"}, 0, "z", true, true},
    {"empty owner counts as one owner", 8, 2, {"", ""}, 0, "", false, false},
    {"empty owner apart from others", 8, 2, {"", ""}, 0, "a", true, true},
    {"owner limit 1", 8, 1, {"a"}, 0, "a", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Journal journal;
    Probe_Strategy strategy;
    strategy.reset_dequeue_limit(c.dequeue_limit);
    if (c.owner_limit > 0) {
      auto owners = std::make_unique<Owner_Limit_Queue_Strategy<Probe_Task>>();
      owners->reset(c.owner_limit);
      ASSERT_TRUE(strategy.add_strategy(std::move(owners)));
    }
    ASSERT_TRUE(strategy.add_strategy(std::make_unique<Spy_Strategy>("spy", journal)));
    std::vector<Probe_Ptr> running;
    // Each task is enqueued and then dequeued, so it counts as running for both the pool and its
    // owner.
    for (const std::string& owner : c.running) {
      running.push_back(task("running", owner));
      strategy.notify_enqueued(running.back());
      strategy.notify_dequeued(running.back());
    }
    // Finishing lowers the composite's handed-out count and, in the owner cases, that owner's
    // running count, starting from the first task.
    for (int i = 0; i < c.finished; ++i)
      strategy.notify_finished(running[static_cast<size_t>(i)]);
    const Probe_Ptr t = task("t", c.owner);
    // The task asked about is admitted first, as it would be before any hand-out.
    strategy.notify_enqueued(t);
    EXPECT_EQ(strategy.dequeue_able(t), c.handed_out);
    EXPECT_EQ(asked(journal, "spy:dequeue_able:t"), c.spy_asked ? 1u : 0u);
    EXPECT_EQ(strategy.dequeue_full(), static_cast<int>(c.running.size()) - c.finished >= c.dequeue_limit);
  }
}

TEST(Queue_Strategy, run_now_follows_the_retry_interval_on_the_monotonic_clock)
{
  // A finished task may run again only once the monotonic time since its finish reaches the
  // interval. At 29.999999 s against 30 it is refused, and at 30 it is allowed. Wall-clock steps
  // of a day either way change nothing. A task that never finished has a zero tick and may run at
  // once.
  struct Case {
    const char* what;
    unsigned interval;
    bool finished;
    ACE_Time_Value elapsed;  // monotonic time since the finish
    time_t wall_step;        // wall-clock step after the finish
    bool callable;
  };
  const Case cases[] = {
    {"never finished, long interval", 30, false, ACE_Time_Value(0), 0, true},
    {"29 s after the finish", 30, true, ACE_Time_Value(29), 0, false},
    {"just short of 30 s", 30, true, ACE_Time_Value(29, 999999), 0, false},
    {"30 s after the finish", 30, true, ACE_Time_Value(30), 0, true},
    {"interval 0, at once", 0, true, ACE_Time_Value(0), 0, true},
    {"wall clock set back a day, interval passed", 30, true, ACE_Time_Value(30), -86400, true},
    {"wall clock set back a day, interval not passed", 30, true, ACE_Time_Value(29), -86400, false},
    {"wall clock set forward a day, interval not passed", 30, true, ACE_Time_Value(5), 86400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Manual_Clock clock(false);
    Probe_Strategy strategy(clock);
    auto retry = std::make_unique<Retry_Limit_Queue_Strategy<Probe_Task>>(clock);
    retry->reset(3, c.interval);
    ASSERT_TRUE(strategy.add_strategy(std::move(retry)));
    const Probe_Ptr t = task("t");
    strategy.notify_enqueued(t);
    // Going through finish and admit again stamps last_finished_tick the way a retry would.
    if (c.finished) {
      strategy.notify_dequeued(t);
      strategy.notify_finished(t);
      strategy.notify_enqueued(t);
    }
    // The wall step comes first and the monotonic advance second, so only monotonic time can carry
    // the task past its interval.
    clock.step_wall(c.wall_step);
    clock.advance(c.elapsed);
    EXPECT_EQ(strategy.call_able(t), c.callable);
  }
}

// Admission raises the task's counter and stamps wall time. A break leaves every count alone.
// Dequeue moves the task from the enqueued count to the dequeued count. Finish stamps both the
// wall and the monotonic time and drops the dequeued count.
TEST(Queue_Strategy, counts_and_bookkeeping_are_updated_before_the_hooks_run)
{
  Manual_Clock clock(false);
  Journal journal;
  Probe_Strategy strategy(clock);
  unsigned count_seen_by_hook = 0;
  auto spy = std::make_unique<Spy_Strategy>("spy", journal);
  // The hook records the counter it sees, which shows the count was already updated before the
  // sub-strategy ran.
  spy->on_dequeued = [&](const Probe_Ptr& t) { count_seen_by_hook = t->enqueued_count(); };
  ASSERT_TRUE(strategy.add_strategy(std::move(spy)));
  const Probe_Ptr t = task("t");
  const time_t t0 = clock.wall_time();

  strategy.notify_enqueued(t);
  EXPECT_EQ(t->enqueued_count(), 1u);
  EXPECT_EQ(t->last_enqueue_time(), t0);
  EXPECT_EQ(strategy.task_enqueued_count(), 1);
  EXPECT_EQ(strategy.task_dequeued_count(), 0);

  strategy.notify_break(t);
  EXPECT_EQ(strategy.task_enqueued_count(), 1);
  EXPECT_EQ(strategy.task_dequeued_count(), 0);
  EXPECT_EQ(t->enqueued_count(), 1u);

  // Advancing the manual clock moves wall time too, so the stamps read t0 + 5 and then t0 + 12.
  clock.advance(ACE_Time_Value(5));
  strategy.notify_dequeued(t);
  EXPECT_EQ(count_seen_by_hook, 1u);
  EXPECT_EQ(t->last_dequeue_time(), t0 + 5);
  EXPECT_EQ(strategy.task_enqueued_count(), 0);
  EXPECT_EQ(strategy.task_dequeued_count(), 1);

  clock.advance(ACE_Time_Value(7));
  strategy.notify_finished(t);
  EXPECT_EQ(t->last_finished_time(), t0 + 12);
  EXPECT_EQ(t->last_finished_tick(), clock.monotonic_time());
  EXPECT_EQ(strategy.task_enqueued_count(), 0);
  EXPECT_EQ(strategy.task_dequeued_count(), 0);
  EXPECT_EQ(t->state(), Task_Base::STATE_INIT);  // the strategy never touches the run state
}

// The first sub-strategy refuses admission and run-now, so the second is never asked for those;
// for hand-out both answer. Every notification reaches all sub-strategies in the order they were
// added, whatever they answered.
TEST(Queue_Strategy_Impl, asks_sub_strategies_in_order_and_stops_at_the_first_no)
{
  Journal journal;
  Probe_Strategy strategy;
  auto first = std::make_unique<Spy_Strategy>("first", journal);
  first->enqueue_answer = [](const Probe_Ptr&) { return false; };
  first->call_answer = [](const Probe_Ptr&) { return false; };
  ASSERT_TRUE(strategy.add_strategy(std::move(first)));
  ASSERT_TRUE(strategy.add_strategy(std::make_unique<Spy_Strategy>("second", journal)));
  const Probe_Ptr t = task("t");

  EXPECT_FALSE(strategy.enqueue_able(t));
  EXPECT_TRUE(strategy.dequeue_able(t));
  EXPECT_FALSE(strategy.call_able(t));
  strategy.notify_enqueued(t);
  strategy.notify_break(t);
  strategy.notify_dequeued(t);
  strategy.notify_finished(t);
  const std::vector<std::string> expected = {
    "first:enqueue_able:t",
    "first:dequeue_able:t",    "second:dequeue_able:t",
    "first:call_able:t",
    "first:notify_enqueued:t", "second:notify_enqueued:t",
    "first:notify_break:t",    "second:notify_break:t",
    "first:notify_dequeued:t", "second:notify_dequeued:t",
    "first:notify_finished:t", "second:notify_finished:t",
  };
  EXPECT_EQ(journal.entries(), expected);
}

// With no sub-strategies every question is answered yes. Finishing does not reset the task's
// admission counter, which stays at 1.
TEST(Queue_Strategy_Impl, without_sub_strategies_answers_yes_and_keeps_its_counts)
{
  Probe_Strategy strategy;
  const Probe_Ptr t = task("t");
  EXPECT_TRUE(strategy.enqueue_able(t));
  EXPECT_TRUE(strategy.dequeue_able(t));
  EXPECT_TRUE(strategy.call_able(t));
  strategy.notify_enqueued(t);
  strategy.notify_dequeued(t);
  EXPECT_EQ(strategy.task_dequeued_count(), 1);
  strategy.notify_finished(t);
  EXPECT_EQ(strategy.task_dequeued_count(), 0);
  EXPECT_EQ(t->enqueued_count(), 1u);
}

// A null sub-strategy is refused and logged at emergency level; the composite is left unchanged.
TEST(Queue_Strategy_Impl, refuses_an_empty_strategy)
{
  testbed::Log_Capture log;
  Journal journal;
  Probe_Strategy strategy;
  EXPECT_FALSE(strategy.add_strategy(nullptr));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "strategy is NULL:\n"));
  EXPECT_TRUE(log.contains("Unexpected error in "));
  // Nothing was added: the composite still answers yes on its own.
  const Probe_Ptr t = task("t");
  EXPECT_TRUE(strategy.enqueue_able(t));
}

TEST(Queue_Strategy_Impl, less_puts_the_smallest_id_on_top)
{
  // Less ranks the larger id lower, so std::priority_queue, which is a max-heap, keeps the
  // smallest id on top: less(seven, five) is true.
  const Probe_Strategy::Less less;
  const Probe_Ptr five = task("five");
  const Probe_Ptr seven = task("seven");
  five->id(5);
  seven->id(7);
  EXPECT_FALSE(less(five, seven));
  EXPECT_TRUE(less(seven, five));
  std::priority_queue<Probe_Ptr, std::vector<Probe_Ptr>, Probe_Strategy::Less> queue;
  queue.push(seven);
  queue.push(five);
  EXPECT_EQ(queue.top(), five);
}

} // namespace
} // namespace task_test
