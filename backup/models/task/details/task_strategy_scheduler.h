#pragma once
// The dispatcher: keeps the waiting tasks in one queue per owner, asks its strategy whether a
// task may be admitted, handed out and run, hands runnable tasks to its worker pool, and takes
// every finished task back to count it, log it and, when its result asks for it, queue it again.
//
// One scheduler thread runs the dispatch loop:
//
//   stop predicate true, or nothing waits and nothing runs? --> end: pool stopped, drained
//        |
//   a pass over the owners in ascending byte order, at most one task per owner:
//        top task not dequeue_able  -> left on top, next owner
//        popped, not call_able      -> back into its queue with a new (larger) id
//        popped, call_able          -> handed to the pool (refused: ends as CODE_FAILED)
//        |
//   the pass handed a task to the pool and a worker is still free? --> another pass at once
//        |                                                            (stop predicate first)
//   wait until a completion signals, or at most 1 second, then loop
//
// The passes that follow at once let the tasks of one owner (all chunks of a disk share one)
// fill the free workers up to the owner's limit, instead of one more per completion.
//
// Lock order: mutex_, then the strategy's lock or the pool's FIFO lock; never the reverse. No
// lock is held while a task body runs.
#include "backup/models/task/task_base.h"
#include "backup/models/task/task_clock.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Policy.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

template <class TASK_TYPE, class WORKER_TYPE, class STRATEGY_TYPE>
class Task_Strategy_Scheduler : public ACE_Task<ACE_MT_SYNCH, ACE_System_Time_Policy> {
public:
  using task_ptr = std::shared_ptr<TASK_TYPE>;
  using Stop_Callback = std::function<bool()>;

  explicit Task_Strategy_Scheduler(Task_Clock& clock = Task_Clock::system());
  // Waits for the scheduler thread if it still runs; tasks still waiting end as CODE_FAILED.
  ~Task_Strategy_Scheduler() override;

  WORKER_TYPE* worker() { return &worker_; }
  STRATEGY_TYPE* strategy() { return &strategy_; }
  Task_Clock& clock() const { return clock_; }
  // Before activation. The predicate runs on the scheduler thread under the scheduler's lock:
  // it must be quick and must not call into the scheduler.
  void register_stop_callback(Stop_Callback stop_callback)
  {
    stop_callback_ = std::move(stop_callback);
  }
  // (activate() and wait() are ACE's: one joinable scheduler thread running svc.)

  // Gives the task its id and admits it, or refuses it (logged). False once the scheduler
  // stopped or its thread ended: such a task would never run.
  bool enqueue_task(task_ptr& task);
  // Takes a finished task back; runs on the pool thread that ran it.
  void complete_callback(task_ptr& task);

  int svc() override;

private:
  using Less = typename STRATEGY_TYPE::Less;

  // An owner's waiting tasks, smallest id on top; items() lets a stop mark them failed.
  class Owner_Queue : public std::priority_queue<task_ptr, std::vector<task_ptr>, Less> {
  public:
    const std::vector<task_ptr>& items() const { return this->c; }
  };
  // Only owners with waiting tasks have an entry, so a pass walks no empty queue.
  using queue_type = std::map<std::string, Owner_Queue>;

  // mutex_ held by the callers of every _i operation.
  bool enqueue_task_i(task_ptr& task, bool silence);
  void svc_i();
  // One pass; returns how many tasks it handed to the pool.
  size_t dispatch_i();
  void wait_i();
  bool stopped();
  // Marks every waiting task CODE_FAILED: none of them will run any more.
  void fail_waiting_i();

  queue_type queue_;       // guarded by mutex_
  WORKER_TYPE worker_;
  STRATEGY_TYPE strategy_;
  unsigned int id_ = 0;    // last id given out; guarded by mutex_
  std::atomic<bool> stopped_{false};  // latched stop, written by stopped() under mutex_
  bool ended_ = false;     // the dispatch loop has ended; guarded by mutex_
  Stop_Callback stop_callback_;
  Task_Clock& clock_;
  ACE_Thread_Mutex mutex_;
  Monotonic_Condition avail_cond_;  // on mutex_; signalled by every completion
};

template <class TASK_TYPE, class WORKER_TYPE, class STRATEGY_TYPE>
Task_Strategy_Scheduler<TASK_TYPE, WORKER_TYPE, STRATEGY_TYPE>::Task_Strategy_Scheduler(
  Task_Clock& clock)
  : strategy_(clock), clock_(clock), avail_cond_(mutex_)
{
  worker_.register_callback([this](task_ptr& task) { complete_callback(task); });
}

template <class TASK_TYPE, class WORKER_TYPE, class STRATEGY_TYPE>
Task_Strategy_Scheduler<TASK_TYPE, WORKER_TYPE, STRATEGY_TYPE>::~Task_Strategy_Scheduler()
{
  this->wait();
  fail_waiting_i();
}

template <class TASK_TYPE, class WORKER_TYPE, class STRATEGY_TYPE>
bool Task_Strategy_Scheduler<TASK_TYPE, WORKER_TYPE, STRATEGY_TYPE>::enqueue_task(task_ptr& task)
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked())
    return false;
  return enqueue_task_i(task, false);
}

template <class TASK_TYPE, class WORKER_TYPE, class STRATEGY_TYPE>
bool Task_Strategy_Scheduler<TASK_TYPE, WORKER_TYPE, STRATEGY_TYPE>::enqueue_task_i(
  task_ptr& task, bool silence)
{
  if (stopped_ || ended_)
    return false;
  task->id(static_cast<int>(++id_));
  if (silence) {
    queue_[task->owner()].push(task);
    return true;
  }
  task->error(Task_Base::CODE_SUCCESS);
  if (!strategy_.enqueue_able(task)) {
    ACE_ERROR((LM_ERROR, "Failed to enqueue task, id: %d, name: %s, count: %d.\n", task->id(),
               task->name().c_str(), static_cast<int>(task->enqueued_count())));
    task->error(Task_Base::CODE_FAILED);
    return false;
  }
  strategy_.notify_enqueued(task);
  ACE_DEBUG((LM_DEBUG, "Enqueueing task, id: %d, name: %s, owner: %s, count: %d.\n", task->id(),
             task->name().c_str(), task->owner().c_str(),
             static_cast<int>(task->enqueued_count())));
  queue_[task->owner()].push(task);
  return true;
}

template <class TASK_TYPE, class WORKER_TYPE, class STRATEGY_TYPE>
void Task_Strategy_Scheduler<TASK_TYPE, WORKER_TYPE, STRATEGY_TYPE>::complete_callback(
  task_ptr& task)
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked())
    return;
  strategy_.notify_finished(task);
  switch (task->error()) {
  case Task_Base::CODE_SUCCESS:
    ACE_DEBUG((LM_DEBUG, "Task succeeded, id: %d, name: %s, count: %d.\n", task->id(),
               task->name().c_str(), static_cast<int>(task->enqueued_count())));
    break;
  case Task_Base::CODE_FAILED:
    ACE_DEBUG((LM_DEBUG, "Task failed, id: %d, name: %s, count: %d.\n", task->id(),
               task->name().c_str(), static_cast<int>(task->enqueued_count())));
    break;
  case Task_Base::CODE_FAILED_RETRY:
    ACE_DEBUG((LM_DEBUG, "Task failed, id: %d, name: %s, count: %d, enqueuing again.\n",
               task->id(), task->name().c_str(), static_cast<int>(task->enqueued_count())));
    // Refused, or the scheduler no longer runs: the task is dropped and must not look like
    // one that succeeded or is still to be retried.
    if (!enqueue_task_i(task, false))
      task->error(Task_Base::CODE_FAILED);
    break;
  default:
    break;
  }
  avail_cond_.signal();
}

template <class TASK_TYPE, class WORKER_TYPE, class STRATEGY_TYPE>
int Task_Strategy_Scheduler<TASK_TYPE, WORKER_TYPE, STRATEGY_TYPE>::svc()
{
  svc_i();
  // The sentinel goes behind the tasks already handed over; they run to their end (their
  // completions take mutex_, which is free now). Should the sentinel be refused, the threads
  // go on and the wait below still holds until every handed-out task came back.
  worker_.stop();
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (guard.locked())
    while (strategy_.task_dequeued_count() > 0)
      wait_i();
  return 0;
}

template <class TASK_TYPE, class WORKER_TYPE, class STRATEGY_TYPE>
void Task_Strategy_Scheduler<TASK_TYPE, WORKER_TYPE, STRATEGY_TYPE>::svc_i()
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked())
    return;
  for (;;) {
    if (stopped() ||
        (strategy_.task_enqueued_count() <= 0 && strategy_.task_dequeued_count() <= 0))
      break;
    if (strategy_.task_enqueued_count() > 0) {
      // A pass that handed out a task is followed at once by another while a worker is free
      // and tasks wait; each further pass starts with the stop test, as every pass does.
      while (dispatch_i() > 0 && !strategy_.dequeue_full() &&
             strategy_.task_enqueued_count() > 0 && !stopped()) {
      }
      if (stopped_)
        break;
    }
    wait_i();
  }
  ended_ = true;
  fail_waiting_i();
}

template <class TASK_TYPE, class WORKER_TYPE, class STRATEGY_TYPE>
size_t Task_Strategy_Scheduler<TASK_TYPE, WORKER_TYPE, STRATEGY_TYPE>::dispatch_i()
{
  size_t handed_out = 0;
  for (auto it = queue_.begin(); it != queue_.end();) {
    // Once the pool is full every further dequeue_able answers false without asking any
    // sub-strategy: the rest of the pass would change nothing.
    if (strategy_.dequeue_full())
      break;
    Owner_Queue& owner_queue = it->second;
    task_ptr task = owner_queue.top();
    if (!strategy_.dequeue_able(task)) {
      ++it;
      continue;
    }
    owner_queue.pop();
    if (!strategy_.call_able(task)) {
      strategy_.notify_break(task);
      if (!enqueue_task_i(task, true))
        task->error(Task_Base::CODE_FAILED);  // cannot happen within a pass; never lose it silently
    } else {
      strategy_.notify_dequeued(task);
      if (!worker_.enqueue(task)) {
        ACE_ERROR((LM_ERROR, "Failed to enqueue task to worker, id: %d, name: %s, count: %d.\n",
                   task->id(), task->name().c_str(), static_cast<int>(task->enqueued_count())));
        task->error(Task_Base::CODE_FAILED);
        strategy_.notify_finished(task);
      } else {
        ++handed_out;
      }
    }
    if (owner_queue.empty())
      it = queue_.erase(it);
    else
      ++it;
  }
  return handed_out;
}

template <class TASK_TYPE, class WORKER_TYPE, class STRATEGY_TYPE>
void Task_Strategy_Scheduler<TASK_TYPE, WORKER_TYPE, STRATEGY_TYPE>::wait_i()
{
  // The next whole second of the monotonic clock: at most 1 second, so that a stop is seen
  // within a second. Woken or timed out, the caller's loop tests its condition again.
  const ACE_Time_Value deadline(clock_.monotonic_time().sec() + 1, 0);
  clock_.wait(avail_cond_, deadline);
}

template <class TASK_TYPE, class WORKER_TYPE, class STRATEGY_TYPE>
bool Task_Strategy_Scheduler<TASK_TYPE, WORKER_TYPE, STRATEGY_TYPE>::stopped()
{
  if (stopped_)
    return true;
  if (stop_callback_) {
    stopped_ = stop_callback_();
    return stopped_;
  }
  return false;
}

template <class TASK_TYPE, class WORKER_TYPE, class STRATEGY_TYPE>
void Task_Strategy_Scheduler<TASK_TYPE, WORKER_TYPE, STRATEGY_TYPE>::fail_waiting_i()
{
  for (const auto& entry : queue_)
    for (const task_ptr& task : entry.second.items())
      task->error(Task_Base::CODE_FAILED);
}
