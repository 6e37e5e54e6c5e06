#pragma once
// Runs one worker function over many parameter objects on a pool of threads with one scheduler
// thread, under a queue capacity, a stop predicate, an optional limit of running tasks per
// owner and an optional retry limit. The function's result decides the follow-up:
// CODE_SUCCESS done, CODE_FAILED dropped, CODE_FAILED_RETRY queued again (after the retry
// interval, within the retry limit). No per-task result is kept: after wait() the callers read
// the outcome from their own parameter objects.
//
// Order of use: construct; register_stop_callback; enable_owner_limit / enable_retry as needed;
// enqueue_task for every object (at most queue_capacity before activation); activate once;
// after a successful activate, wait once; destroy.
#include "backup/models/task/details/owner_limit_queue_strategy.h"
#include "backup/models/task/details/queue_strategy_impl.h"
#include "backup/models/task/details/retry_limit_queue_strategy.h"
#include "backup/models/task/details/task_strategy_scheduler.h"
#include "backup/models/task/details/task_worker.h"
#include "backup/models/task/task_clock.h"
#include "backup/models/task/thread_task.h"
#include "backup/qorv/check_macros.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

template <class P>
class Thread_Task_Scheduler {
public:
  using Params_Ptr = std::shared_ptr<P>;
  using Worker = std::function<Task_Base::Error(const Params_Ptr&)>;

  // One parameter object as a task: its body calls the scheduler's worker function.
  class Thread_Task_Impl : public Thread_Task<Thread_Task_Impl> {
  public:
    Thread_Task_Impl(Thread_Task_Scheduler& self, Params_Ptr params)
      : self_(self), params_(std::move(params))
    {
    }
    Task_Base::Error call() override { return self_.worker_(params_); }

  private:
    Thread_Task_Scheduler& self_;
    Params_Ptr params_;
  };

  using Scheduler = Task_Strategy_Scheduler<Thread_Task_Impl, Thread_Task_Worker<Thread_Task_Impl>,
                                            Queue_Strategy_Impl<Thread_Task_Impl>>;

  explicit Thread_Task_Scheduler(int queue_capacity, Task_Clock& clock = Task_Clock::system())
    : scheduler_(clock)
  {
    scheduler_.strategy()->reset_enqueue_limit(queue_capacity);
  }
  Thread_Task_Scheduler(const Thread_Task_Scheduler&) = delete;
  Thread_Task_Scheduler& operator=(const Thread_Task_Scheduler&) = delete;

  bool register_stop_callback(std::function<bool()> stop_prec)
  {
    scheduler_.register_stop_callback(std::move(stop_prec));
    return true;
  }

  bool enable_owner_limit(unsigned int limit)
  {
    const long long limit_per_owner = limit;
    QORV_CHECK_CMP(limit_per_owner, <, 1, false);
    auto strategy = std::make_unique<Owner_Limit_Queue_Strategy<Thread_Task_Impl>>();
    strategy->reset(limit);
    return scheduler_.strategy()->add_strategy(std::move(strategy));
  }

  bool enable_retry(unsigned int retry_times, unsigned int retry_interval)
  {
    auto strategy =
      std::make_unique<Retry_Limit_Queue_Strategy<Thread_Task_Impl>>(scheduler_.clock());
    strategy->reset(retry_times, retry_interval);
    return scheduler_.strategy()->add_strategy(std::move(strategy));
  }

  // Null or empty texts leave the record's empty default: tasks enqueued without an owner
  // share the empty owner's queue. False when the task was refused.
  bool enqueue_task(Params_Ptr params, const char* task_owner, int task_weight,
                    const char* task_name, const char* task_uuid)
  {
    QORV_CHECK_NULL(params, false);
    std::shared_ptr<Thread_Task_Impl> task =
      std::make_shared<Thread_Task_Impl>(*this, std::move(params));
    task->weight(task_weight);
    if (task_owner != nullptr && *task_owner != '\0')
      task->owner(task_owner);
    if (task_name != nullptr && *task_name != '\0')
      task->name(task_name);
    if (task_uuid != nullptr && *task_uuid != '\0')
      task->uuid(task_uuid);
    return scheduler_.enqueue_task(task);
  }

  bool activate(int n_worker_threads, Worker worker)
  {
    QORV_CHECK_CMP(n_worker_threads, <, 1, false);
    QORV_CHECK_TRUE(worker_, false);
    QORV_CHECK_FALSE(worker, false);
    worker_ = std::move(worker);
    // Never more tasks handed out than threads: none waits in the pool's FIFO.
    scheduler_.strategy()->reset_dequeue_limit(n_worker_threads);
    if (scheduler_.worker()->activate(static_cast<size_t>(n_worker_threads)) < 0) {
      const int err = errno;
      ACE_ERROR((LM_ERROR, "Failed to activate thread pool worker, errno=%d.\n", err));
      return false;
    }
    // Should this fail, the pool threads stay idle until the scheduler is destroyed.
    if (scheduler_.activate() < 0) {
      const int err = errno;
      ACE_ERROR((LM_ERROR, "Failed to activate thread pool scheduler, errno=%d.\n", err));
      return false;
    }
    return true;
  }

  // Blocks until the scheduler thread has ended; then no thread of this scheduler runs.
  bool wait() { return scheduler_.wait() == 0; }

private:
  Worker worker_;  // empty until activate; set marks the scheduler activated
  Scheduler scheduler_;
};
