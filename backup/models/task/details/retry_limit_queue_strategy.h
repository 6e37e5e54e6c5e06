#pragma once
// Bounds how often a task is admitted (its first run and its retries) and keeps a retried task
// from running again before a least time has passed since its last run ended. That time is
// measured on the monotonic clock.
#include "backup/models/task/details/queue_strategy.h"

#include <ace/Time_Value.h>

template <class TASK_TYPE>
class Retry_Limit_Queue_Strategy : public virtual Queue_Strategy<TASK_TYPE> {
public:
  using task_ptr = typename Queue_Strategy<TASK_TYPE>::task_ptr;

  enum { DEFAULT_TASK_RETRY_LIMIT = 3 };

  explicit Retry_Limit_Queue_Strategy(Task_Clock& clock = Task_Clock::system())
    : Queue_Strategy<TASK_TYPE>(clock)
  {
  }

  // No lock, no check: called once before the strategy joins a composite.
  void reset(unsigned int retry_limit, unsigned int retry_interval)
  {
    retry_limit_ = retry_limit;
    retry_interval_ = retry_interval;
  }

protected:
  // The admission count is raised after this check: it sees 0 at the first admission, so a
  // task is admitted at most retry_limit_ + 1 times.
  bool enqueue_able_i(const task_ptr& task) override
  {
    return task->enqueued_count() <= retry_limit_;
  }

  bool dequeue_able_i(const task_ptr&) override { return true; }

  // A task that never finished runs at once, whatever the interval.
  bool call_able_i(const task_ptr& task) override
  {
    const ACE_Time_Value& finished = task->last_finished_tick();
    if (finished == ACE_Time_Value::zero)
      return true;
    return this->clock().monotonic_time() - finished >=
           ACE_Time_Value(static_cast<time_t>(retry_interval_));
  }

  void notify_enqueued_i(const task_ptr&) override {}
  void notify_dequeued_i(const task_ptr&) override {}
  void notify_finished_i(const task_ptr&) override {}

  unsigned int retry_limit_ = DEFAULT_TASK_RETRY_LIMIT;  // admissions beyond the first
  unsigned int retry_interval_ = 0;                      // seconds
};
