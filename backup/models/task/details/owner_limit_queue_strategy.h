#pragma once
// Bounds how many tasks of one owner may be handed out and unfinished at once. Owners are
// compared as byte strings; the empty owner is an owner like any other.
#include "backup/models/task/details/queue_strategy.h"

#include <map>
#include <string>

template <class TASK_TYPE>
class Owner_Limit_Queue_Strategy : public virtual Queue_Strategy<TASK_TYPE> {
public:
  using task_ptr = typename Queue_Strategy<TASK_TYPE>::task_ptr;

  enum { DEFAULT_TASK_LIMIT_PER_OWNER = 3 };

  // No lock, no check: called once before the strategy joins a composite.
  void reset(unsigned int limit_per_owner) { limit_per_owner_ = limit_per_owner; }

protected:
  bool enqueue_able_i(const task_ptr&) override { return true; }

  bool dequeue_able_i(const task_ptr& task) override
  {
    return running_tasks_[task->owner()] < static_cast<int>(limit_per_owner_);
  }

  void notify_enqueued_i(const task_ptr&) override {}
  void notify_dequeued_i(const task_ptr& task) override { ++running_tasks_[task->owner()]; }
  void notify_finished_i(const task_ptr& task) override { --running_tasks_[task->owner()]; }

  unsigned int limit_per_owner_ = DEFAULT_TASK_LIMIT_PER_OWNER;
  // Per owner, its tasks handed out and not yet finished; an owner's entry is never removed.
  std::map<std::string, int> running_tasks_;
};
