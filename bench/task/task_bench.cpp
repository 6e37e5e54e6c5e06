// Throughput and overhead of the thread task scheduler against a plain thread pool running the
// same functions, and the memory a waiting task costs.
//
//   Thread_Task_Scheduler/threads:N   10,000 trivial tasks with distinct owners on N workers;
//                                     counters: tasks/s of the scheduler and of a plain pool of
//                                     the same size, and the scheduler's overhead per task
//   One_Owner/threads:N               64 tasks of 20 ms (sleeping, like a task waiting on its
//                                     disk) that share one owner, as the chunks of a disk do;
//                                     counters: tasks running at once on average (N at best)
//   Waiting_Task_Memory               heap bytes per task enqueued and not yet run
//
// Debug lines are masked out of the ACE log, as in a run without debugging: the per-task debug
// lines would otherwise measure the log.
#include "backup/models/task/thread_task_scheduler.h"

#include <ace/Log_Msg.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kTasks = 10000;

struct Work {
  unsigned long long seed = 0;
  unsigned long long value = 0;
};
using Work_Ptr = std::shared_ptr<Work>;

Task_Base::Error trivial(const Work_Ptr& w)
{
  w->value = w->seed * 2654435761ull;
  benchmark::DoNotOptimize(w->value);
  return Task_Base::CODE_SUCCESS;
}

// The same functions on n threads sharing one locked FIFO.
class Plain_Pool {
public:
  explicit Plain_Pool(int n)
  {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] { run(); });
  }
  ~Plain_Pool() { finish(); }
  void submit(std::function<void()> f)
  {
    {
      std::lock_guard<std::mutex> guard(lock_);
      queue_.push_back(std::move(f));
    }
    cond_.notify_one();
  }
  // Runs what was submitted, then ends the threads.
  void finish()
  {
    {
      std::lock_guard<std::mutex> guard(lock_);
      done_ = true;
    }
    cond_.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable())
        t.join();
  }

private:
  void run()
  {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> guard(lock_);
        cond_.wait(guard, [this] { return done_ || !queue_.empty(); });
        if (queue_.empty())
          return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
    }
  }

  std::mutex lock_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> queue_;  // guarded by lock_
  bool done_ = false;                        // guarded by lock_
  std::vector<std::thread> threads_;
};

std::vector<Work_Ptr> make_work()
{
  std::vector<Work_Ptr> work;
  work.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    work.push_back(std::make_shared<Work>());
    work.back()->seed = static_cast<unsigned long long>(i);
  }
  return work;
}

// Owners shaped like the volume uuids of disk tasks.
std::vector<std::string> make_owners()
{
  std::vector<std::string> owners;
  owners.reserve(kTasks);
  char text[40];
  for (int i = 0; i < kTasks; ++i) {
    std::snprintf(text, sizeof text, "4f1c2a7e-0000-4000-8000-%012d", i);
    owners.emplace_back(text);
  }
  return owners;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double run_plain(int threads, const std::vector<Work_Ptr>& work)
{
  const auto start = std::chrono::steady_clock::now();
  Plain_Pool pool(threads);
  for (const Work_Ptr& w : work)
    pool.submit([w] { trivial(w); });
  pool.finish();
  return seconds_since(start);
}

double run_scheduler(int threads, const std::vector<Work_Ptr>& work,
                     const std::vector<std::string>& owners, bool& ok)
{
  const auto start = std::chrono::steady_clock::now();
  Thread_Task_Scheduler<Work> scheduler(kTasks);
  ok = scheduler.register_stop_callback([] { return false; });
  for (size_t i = 0; i < work.size(); ++i)
    ok = ok && scheduler.enqueue_task(work[i], owners[i].c_str(), 0, "bench", nullptr);
  ok = ok && scheduler.activate(threads, trivial) && scheduler.wait();
  return seconds_since(start);
}

void Thread_Task_Scheduler_Throughput(benchmark::State& state)
{
  ACE_LOG_MSG->priority_mask(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS) & ~LM_DEBUG,
                             ACE_Log_Msg::PROCESS);
  const int threads = static_cast<int>(state.range(0));
  const std::vector<Work_Ptr> work = make_work();
  const std::vector<std::string> owners = make_owners();
  double scheduler_total = 0, plain_total = 0;
  for (auto _ : state) {
    bool ok = false;
    const double scheduler = run_scheduler(threads, work, owners, ok);
    if (!ok) {
      state.SkipWithError("the scheduler refused a task or failed to start");
      return;
    }
    const double plain = run_plain(threads, work);
    state.SetIterationTime(scheduler);
    scheduler_total += scheduler;
    plain_total += plain;
  }
  const double runs = static_cast<double>(state.iterations());
  const double n = static_cast<double>(kTasks);
  state.counters["tasks_per_s"] = n * runs / scheduler_total;
  state.counters["plain_tasks_per_s"] = n * runs / plain_total;
  state.counters["us_per_task"] = scheduler_total / runs / n * 1e6;
  state.counters["overhead_us_per_task"] = (scheduler_total - plain_total) / runs / n * 1e6;
}
BENCHMARK(Thread_Task_Scheduler_Throughput)
  ->Name("Thread_Task_Scheduler")
  ->ArgName("threads")
  ->Arg(2)
  ->Arg(8)
  ->UseManualTime()
  ->Unit(benchmark::kMillisecond)
  ->MinTime(2.0);

void One_Owner(benchmark::State& state)
{
  ACE_LOG_MSG->priority_mask(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS) & ~LM_DEBUG,
                             ACE_Log_Msg::PROCESS);
  constexpr int kOwnerTasks = 64;
  constexpr auto kTaskTime = std::chrono::milliseconds(20);
  const int threads = static_cast<int>(state.range(0));
  double total = 0;
  for (auto _ : state) {
    std::vector<Work_Ptr> work;
    for (int i = 0; i < kOwnerTasks; ++i)
      work.push_back(std::make_shared<Work>());
    const auto start = std::chrono::steady_clock::now();
    Thread_Task_Scheduler<Work> scheduler(kOwnerTasks);
    bool ok = scheduler.register_stop_callback([] { return false; });
    for (const Work_Ptr& w : work)
      ok = ok && scheduler.enqueue_task(w, "", 0, "chunk", nullptr);
    ok = ok && scheduler.activate(threads, [&](const Work_Ptr&) {
      std::this_thread::sleep_for(kTaskTime);
      return Task_Base::CODE_SUCCESS;
    }) && scheduler.wait();
    if (!ok) {
      state.SkipWithError("the scheduler refused a task or failed to start");
      return;
    }
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    total += elapsed;
  }
  const double busy = kOwnerTasks * std::chrono::duration<double>(kTaskTime).count();
  state.counters["running_at_once"] =
    busy * static_cast<double>(state.iterations()) / total;
}
BENCHMARK(One_Owner)
  ->ArgName("threads")
  ->Arg(8)
  ->UseManualTime()
  ->Unit(benchmark::kMillisecond)
  ->Iterations(5);

void Waiting_Task_Memory(benchmark::State& state)
{
  ACE_LOG_MSG->priority_mask(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS) & ~LM_DEBUG,
                             ACE_Log_Msg::PROCESS);
  const bool distinct = state.range(0) != 0;
  const std::vector<Work_Ptr> work = make_work();
  const std::vector<std::string> owners = make_owners();
  double bytes = 0;
  for (auto _ : state) {
    auto scheduler = std::make_unique<Thread_Task_Scheduler<Work>>(kTasks);
    const size_t before = mallinfo2().uordblks;
    for (size_t i = 0; i < work.size(); ++i)
      if (!scheduler->enqueue_task(work[i], distinct ? owners[i].c_str() : "", 0,
                                   "chunk-0000000000-0000000000", nullptr)) {
        state.SkipWithError("the scheduler refused a task");
        return;
      }
    bytes = static_cast<double>(mallinfo2().uordblks - before) / kTasks;
    scheduler.reset();  // never activated: the tasks are released unrun
  }
  state.counters["bytes_per_waiting_task"] = bytes;
}
BENCHMARK(Waiting_Task_Memory)->ArgName("distinct_owners")->Arg(0)->Arg(1)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
