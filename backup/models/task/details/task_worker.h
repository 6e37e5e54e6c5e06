#pragma once
// The thread pool of the task scheduler: threads that share one FIFO of tasks, run each task,
// store its result in it and hand it back through a completion callback. One stop sentinel,
// queued behind the tasks already handed over, ends every thread of the pool.
//
// A FIFO item is a heap copy of the task's shared pointer, so handing a task over copies no
// task data; whoever takes an item out deletes that copy.
#include "backup/models/task/task_base.h"
#include "backup/qorv/make_unique_nothrow.h"

#include <ace/Log_Msg.h>
#include <ace/Synch_Traits.h>
#include <ace/Task_Ex_T.h>
#include <ace/Time_Policy.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

template <class TASK_TYPE>
class Task_Worker
  : public ACE_Task_Ex<ACE_MT_SYNCH, std::shared_ptr<TASK_TYPE>, ACE_System_Time_Policy> {
public:
  using task_ptr = std::shared_ptr<TASK_TYPE>;
  using Callback = std::function<void(task_ptr&)>;

  Task_Worker() = default;
  // Ends the threads without running what is left in the FIFO; the tasks left there end as
  // CODE_FAILED.
  ~Task_Worker() override;

  // Starts `threads` joinable threads through the process's thread manager; negative on
  // failure with errno set. It hides ACE_Task_Base::activate on purpose: the pool's threads
  // are always started with the same flags.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverloaded-virtual"
#endif
  int activate(size_t threads);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  // False (errno ENOMEM on allocation failure) when the task could not be queued.
  bool enqueue(task_ptr& task);
  // Installed once, before activate.
  void register_callback(Callback cb) { cb_ = std::move(cb); }

  int svc() override;
  // Takes one item and processes it: 0 after a task, -1 when the thread must end.
  int pull_task(ACE_Time_Value* timeout);
  // Runs one task.
  virtual int svc_i(task_ptr& task) = 0;
  // Queues the sentinel behind every task, waits for the threads to end, drains the FIFO:
  // 0 or the wait's result, -1 when the FIFO refused the sentinel.
  virtual int stop();
  // Drops every item left in the FIFO; dropped tasks end as CODE_FAILED and reach no callback.
  void clear();

protected:
  // Makes every thread blocked on the FIFO return, waits for all threads, and reopens the FIFO.
  // Subclasses call it first in their destructor, so no thread runs svc_i while they go away.
  void shut_down_i();

  // Always empty; its address is the stop sentinel, the one item enqueue did not allocate.
  const task_ptr EMPTY;
  Callback cb_;  // set before the threads start, read by them

private:
  task_ptr* sentinel_i() const { return const_cast<task_ptr*>(&EMPTY); }
};

// The pool the system uses: a task is run by calling its own body.
template <class TASK_TYPE>
class Thread_Task_Worker : public Task_Worker<TASK_TYPE> {
public:
  using task_ptr = typename Task_Worker<TASK_TYPE>::task_ptr;

  ~Thread_Task_Worker() override { this->shut_down_i(); }

  int svc_i(task_ptr& task) override
  {
    task->worker(this);
    task->error(task->call());
    if (this->cb_)
      this->cb_(task);
    return 0;
  }
};

template <class TASK_TYPE>
Task_Worker<TASK_TYPE>::~Task_Worker()
{
  shut_down_i();
  clear();
}

template <class TASK_TYPE>
int Task_Worker<TASK_TYPE>::activate(size_t threads)
{
  return ACE_Task_Base::activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED,
                                 static_cast<int>(threads));
}

template <class TASK_TYPE>
bool Task_Worker<TASK_TYPE>::enqueue(task_ptr& task)
{
  std::unique_ptr<task_ptr> item = make_unique_nothrow<task_ptr>(task);
  if (!item) {
    errno = ENOMEM;
    return false;
  }
  if (this->putq(item.get()) == -1)
    return false;
  item.release();  // the FIFO owns it now
  return true;
}

template <class TASK_TYPE>
int Task_Worker<TASK_TYPE>::svc()
{
  while (pull_task(nullptr) == 0) {
  }
  return 0;
}

template <class TASK_TYPE>
int Task_Worker<TASK_TYPE>::pull_task(ACE_Time_Value* timeout)
{
  task_ptr* item = nullptr;
  if (this->getq(item, timeout) == -1 || item == nullptr)
    return -1;
  if (item == sentinel_i()) {
    // Back at the head, so that the next thread finds it first and ends as well.
    this->ungetq(item);
    return -1;
  }
  const std::unique_ptr<task_ptr> owned(item);
  task_ptr& task = *item;
  task->state(Task_Base::STATE_RUNNING);
  ACE_DEBUG((LM_DEBUG, "Processing task, id: %d, name %s, count: %d.\n", task->id(),
             task->name().c_str(), static_cast<int>(task->enqueued_count())));
  svc_i(task);
  return 0;
}

template <class TASK_TYPE>
int Task_Worker<TASK_TYPE>::stop()
{
  int result = -1;
  if (this->putq(sentinel_i()) != -1)
    result = this->wait();
  clear();
  return result;
}

template <class TASK_TYPE>
void Task_Worker<TASK_TYPE>::clear()
{
  while (!this->msg_queue()->is_empty()) {
    task_ptr* item = nullptr;
    if (this->getq(item) == -1 || item == nullptr)
      break;
    if (item == sentinel_i())
      continue;
    const std::unique_ptr<task_ptr> owned(item);
    (*item)->error(Task_Base::CODE_FAILED);
  }
}

template <class TASK_TYPE>
void Task_Worker<TASK_TYPE>::shut_down_i()
{
  this->msg_queue()->deactivate();
  this->wait();
  this->msg_queue()->activate();
}
