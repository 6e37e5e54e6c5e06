// Many owners, scripted retries and failures, an owner limit and a retry limit on eight workers;
// once to the end and once with a stop half-way. Every task must be run at most retry limit + 1
// times, never on two threads at once, never beyond its owner's limit or before its retry
// interval, released exactly once, and end with the code its runs earned: CODE_SUCCESS only
// when its last run succeeded.
#include "backup/models/task/details/owner_limit_queue_strategy.h"
#include "backup/models/task/details/queue_strategy_impl.h"
#include "backup/models/task/details/retry_limit_queue_strategy.h"
#include "backup/models/task/details/task_strategy_scheduler.h"
#include "backup/models/task/details/task_worker.h"
#include "backup/models/task/thread_task.h"
#include "testbed/fixtures/log_capture.h"
#include "tests/task/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace task_test {
namespace {

constexpr int kTasks = 2000;
constexpr int kOwners = 40;  // plus the empty owner
constexpr int kWorkers = 8;
constexpr unsigned kOwnerLimit = 2;
constexpr unsigned kRetryLimit = 3;
constexpr unsigned kRetryInterval = 1;

// What one task did, kept outside the task so that it survives it.
struct Slot {
  int retries_asked = 0;  // runs that answer CODE_FAILED_RETRY before the last answer
  Task_Base::Error last_answer = Task_Base::CODE_SUCCESS;
  std::string owner;
  std::atomic<int> runs{0};
  std::atomic<bool> in_call{false};
  std::atomic<int> result{-1};  // answer of the last run, -1 before any
  std::atomic<int> released{0};
  std::atomic<int> final_error{-1};
};

struct Ledger {
  explicit Ledger(Manual_Clock& c) : clock(c), slots(kTasks) {}
  Manual_Clock& clock;
  std::vector<Slot> slots;
  std::map<std::string, std::atomic<int>> owner_running;  // built before the threads start
  std::atomic<int> violations{0};
  std::atomic<int> completed_runs{0};
  std::atomic<bool> stop_latched{false};
  std::atomic<int> starts_after_stop{0};
};

class Stress_Task : public Thread_Task<Stress_Task> {
public:
  Stress_Task(Ledger& ledger, int index) : ledger_(ledger), slot_(ledger.slots[static_cast<size_t>(index)])
  {
    name("s" + std::to_string(index));
    owner(slot_.owner);
  }
  ~Stress_Task() override
  {
    slot_.final_error = error();
    ++slot_.released;
  }

  Task_Base::Error call() override
  {
    if (ledger_.stop_latched)
      ++ledger_.starts_after_stop;
    if (slot_.in_call.exchange(true))
      ++ledger_.violations;  // on two threads at once
    std::atomic<int>& running = ledger_.owner_running[owner()];
    if (static_cast<unsigned>(++running) > kOwnerLimit)
      ++ledger_.violations;
    if (last_finished_tick() != ACE_Time_Value::zero &&
        ledger_.clock.monotonic_time() - last_finished_tick() < ACE_Time_Value(kRetryInterval))
      ++ledger_.violations;  // retried inside its interval
    const int run = ++slot_.runs;
    const Task_Base::Error answer =
      run <= slot_.retries_asked ? Task_Base::CODE_FAILED_RETRY : slot_.last_answer;
    // Some runs take a while, so that owners' tasks overlap and passes meet busy owners.
    if ((run + static_cast<int>(slot_.owner.size())) % 3 == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    else
      std::this_thread::yield();
    slot_.result = answer;
    --running;
    slot_.in_call = false;
    ++ledger_.completed_runs;
    return answer;
  }

private:
  Ledger& ledger_;
  Slot& slot_;
};

using Stress_Scheduler = Task_Strategy_Scheduler<Stress_Task, Thread_Task_Worker<Stress_Task>,
                                                 Queue_Strategy_Impl<Stress_Task>>;

// Scripts every task (fixed pseudo-random numbers), runs them all, and returns when the
// scheduler and every task are gone. With stop_after > 0 the stop predicate turns true once
// that many runs have completed.
void run_all(Ledger& ledger, int stop_after, size_t& refusals)
{
  unsigned seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int i = 0; i < kTasks; ++i) {
    Slot& slot = ledger.slots[static_cast<size_t>(i)];
    slot.retries_asked = static_cast<int>(next() % 6);  // 4 and 5 go beyond the retry limit
    slot.last_answer = next() % 4 == 0 ? Task_Base::CODE_FAILED : Task_Base::CODE_SUCCESS;
    const int o = static_cast<int>(next() % (kOwners + 1));
    slot.owner = o == kOwners ? std::string() : "owner" + std::to_string(o);
    ledger.owner_running[slot.owner] = 0;
  }

  testbed::Log_Capture log;
  {
    Stress_Scheduler scheduler(ledger.clock);
    scheduler.strategy()->reset_enqueue_limit(kTasks);
    scheduler.strategy()->reset_dequeue_limit(kWorkers);
    auto owners = std::make_unique<Owner_Limit_Queue_Strategy<Stress_Task>>();
    owners->reset(kOwnerLimit);
    ASSERT_TRUE(scheduler.strategy()->add_strategy(std::move(owners)));
    auto retry = std::make_unique<Retry_Limit_Queue_Strategy<Stress_Task>>(ledger.clock);
    retry->reset(kRetryLimit, kRetryInterval);
    ASSERT_TRUE(scheduler.strategy()->add_strategy(std::move(retry)));
    if (stop_after > 0)
      scheduler.register_stop_callback([&ledger, stop_after] {
        if (ledger.completed_runs >= stop_after)
          ledger.stop_latched = true;
        return ledger.stop_latched.load();
      });
    for (int i = 0; i < kTasks; ++i) {
      auto task = std::make_shared<Stress_Task>(ledger, i);
      ASSERT_TRUE(scheduler.enqueue_task(task));
    }
    ASSERT_EQ(scheduler.worker()->activate(kWorkers), 0);
    ASSERT_EQ(scheduler.activate(), 0);
    ASSERT_EQ(scheduler.wait(), 0);
  }
  refusals = log.count("Failed to enqueue task, id: ");
}

void expect_sound_ends(const Ledger& ledger)
{
  EXPECT_EQ(ledger.violations.load(), 0);
  for (const Slot& slot : ledger.slots) {
    EXPECT_EQ(slot.released.load(), 1);
    EXPECT_LE(slot.runs.load(), static_cast<int>(kRetryLimit) + 1);
    // Success only for a task whose last run succeeded; anything else ends failed.
    const Task_Base::Error earned =
      slot.result == Task_Base::CODE_SUCCESS ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED;
    EXPECT_EQ(slot.final_error.load(), earned);
  }
  for (const auto& owner : ledger.owner_running)
    EXPECT_EQ(owner.second.load(), 0);
}

TEST(Task_Scheduler_Stress, every_task_runs_as_scripted_and_ends_with_the_right_code)
{
  Manual_Clock clock(true);
  Ledger ledger(clock);
  size_t refusals = 0;
  run_all(ledger, 0, refusals);
  expect_sound_ends(ledger);
  size_t over_limit = 0;
  for (const Slot& slot : ledger.slots) {
    const bool refused = slot.retries_asked > static_cast<int>(kRetryLimit);
    over_limit += refused;
    EXPECT_EQ(slot.runs.load(), refused ? static_cast<int>(kRetryLimit) + 1 : slot.retries_asked + 1);
    EXPECT_EQ(slot.final_error.load(), refused ? Task_Base::CODE_FAILED : slot.last_answer);
  }
  EXPECT_EQ(refusals, over_limit);
  EXPECT_GT(over_limit, 0u);
}

TEST(Task_Scheduler_Stress, a_stop_half_way_loses_nothing_and_fails_what_did_not_finish)
{
  Manual_Clock clock(true);
  Ledger ledger(clock);
  size_t refusals = 0;
  run_all(ledger, kTasks / 2, refusals);
  expect_sound_ends(ledger);
  EXPECT_TRUE(ledger.stop_latched.load());
  // Only tasks already handed out when the stop latched may still start.
  EXPECT_LE(ledger.starts_after_stop.load(), kWorkers);
  int never_ran = 0;
  for (const Slot& slot : ledger.slots)
    never_ran += slot.runs == 0;
  EXPECT_GT(never_ran, 0);
}

} // namespace
} // namespace task_test
