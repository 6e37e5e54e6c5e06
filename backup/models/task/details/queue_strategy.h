#pragma once
// The questions a scheduler asks about a task (may it be admitted, handed out, run now) and the
// notices of each step it goes through. The base keeps the counts of waiting and of handed-out
// tasks with a limit on each, writes the task's bookkeeping, and runs the task-specific hooks
// one at a time under its lock.
#include "backup/models/task/task_base.h"
#include "backup/models/task/task_clock.h"

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>

#include <memory>

struct Queue_Strategy_Base {
  enum {
    DEFAULT_TASK_ENQUEUED_LIMIT = 1024,
    DEFAULT_TASK_DEQUEUED_LIMIT = 1024,
  };
};

template <class TASK_TYPE>
class Queue_Strategy : public Queue_Strategy_Base {
public:
  using task_ptr = std::shared_ptr<TASK_TYPE>;

  explicit Queue_Strategy(Task_Clock& clock = Task_Clock::system()) : clock_(&clock) {}
  virtual ~Queue_Strategy() = default;
  Queue_Strategy(const Queue_Strategy&) = delete;
  Queue_Strategy& operator=(const Queue_Strategy&) = delete;

  // Set before the scheduler's threads start; no lock, no check.
  void reset_enqueue_limit(int task_enqueue_limit) { task_enqueued_limit_ = task_enqueue_limit; }
  void reset_dequeue_limit(int task_dequeue_limit) { task_dequeued_limit_ = task_dequeue_limit; }

  // Each of these takes the lock; when it cannot, questions answer false, counts 0, and
  // notices do nothing.
  bool enqueue_able(const task_ptr& task);
  bool dequeue_able(const task_ptr& task);
  bool call_able(const task_ptr& task);
  void notify_break(const task_ptr& task);
  void notify_enqueued(const task_ptr& task);
  void notify_dequeued(const task_ptr& task);
  void notify_finished(const task_ptr& task);
  int task_enqueued_count();
  int task_dequeued_count();
  // True while as many tasks are handed out as the dequeue limit allows: every dequeue_able
  // answers false until a task finishes.
  bool dequeue_full();

  // Hooks: each sees the task's bookkeeping and the counts already updated.
  virtual bool enqueue_able_i(const task_ptr& task) = 0;
  virtual bool dequeue_able_i(const task_ptr& task) = 0;
  virtual bool call_able_i(const task_ptr&) { return true; }
  virtual void notify_break_i(const task_ptr&) {}
  virtual void notify_enqueued_i(const task_ptr& task) = 0;
  virtual void notify_dequeued_i(const task_ptr& task) = 0;
  virtual void notify_finished_i(const task_ptr& task) = 0;

protected:
  Task_Clock& clock() const { return *clock_; }

  // Guarded by mutex_.
  int task_enqueued_ = 0;  // admitted, not yet handed out
  int task_enqueued_limit_ = DEFAULT_TASK_ENQUEUED_LIMIT;
  int task_dequeued_ = 0;  // handed out, not yet finished
  int task_dequeued_limit_ = DEFAULT_TASK_DEQUEUED_LIMIT;
  ACE_Thread_Mutex mutex_;  // not recursive: hooks must not call the public operations

private:
  Task_Clock* clock_;
};

template <class TASK_TYPE>
bool Queue_Strategy<TASK_TYPE>::enqueue_able(const task_ptr& task)
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked() || task_enqueued_ >= task_enqueued_limit_)
    return false;
  return enqueue_able_i(task);
}

template <class TASK_TYPE>
bool Queue_Strategy<TASK_TYPE>::dequeue_able(const task_ptr& task)
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked() || task_dequeued_ >= task_dequeued_limit_)
    return false;
  return dequeue_able_i(task);
}

template <class TASK_TYPE>
bool Queue_Strategy<TASK_TYPE>::call_able(const task_ptr& task)
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked())
    return false;
  return call_able_i(task);
}

template <class TASK_TYPE>
void Queue_Strategy<TASK_TYPE>::notify_break(const task_ptr& task)
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (guard.locked())
    notify_break_i(task);
}

template <class TASK_TYPE>
void Queue_Strategy<TASK_TYPE>::notify_enqueued(const task_ptr& task)
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked())
    return;
  task->enqueued_count(task->enqueued_count() + 1);
  task->last_enqueue_time(clock_->wall_time());
  ++task_enqueued_;
  notify_enqueued_i(task);
}

template <class TASK_TYPE>
void Queue_Strategy<TASK_TYPE>::notify_dequeued(const task_ptr& task)
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked())
    return;
  task->last_dequeue_time(clock_->wall_time());
  ++task_dequeued_;
  --task_enqueued_;
  notify_dequeued_i(task);
}

template <class TASK_TYPE>
void Queue_Strategy<TASK_TYPE>::notify_finished(const task_ptr& task)
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked())
    return;
  task->last_finished_time(clock_->wall_time());
  task->last_finished_tick(clock_->monotonic_time());
  --task_dequeued_;
  notify_finished_i(task);
}

template <class TASK_TYPE>
int Queue_Strategy<TASK_TYPE>::task_enqueued_count()
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  return guard.locked() ? task_enqueued_ : 0;
}

template <class TASK_TYPE>
int Queue_Strategy<TASK_TYPE>::task_dequeued_count()
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  return guard.locked() ? task_dequeued_ : 0;
}

template <class TASK_TYPE>
bool Queue_Strategy<TASK_TYPE>::dequeue_full()
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  return !guard.locked() || task_dequeued_ >= task_dequeued_limit_;
}
