#pragma once
// The composite strategy every scheduler owns: its own counts and limits bound how many tasks
// wait and how many run; its sub-strategies, asked in the order they were added, decide the
// rest. Sub-strategies are reached through their hooks only, so their own counts and locks are
// never used: every hook runs under the composite's lock.
#include "backup/models/task/details/queue_strategy.h"
#include "backup/qorv/check_macros.h"

#include <memory>
#include <utility>
#include <vector>

template <class TASK_TYPE>
class Queue_Strategy_Impl : public Queue_Strategy<TASK_TYPE> {
public:
  using task_ptr = typename Queue_Strategy<TASK_TYPE>::task_ptr;
  using Queue_Strategy_Ptr = std::unique_ptr<Queue_Strategy<TASK_TYPE>>;

  // Orders an owner's queue: the task with the smallest id is on top. Ids never repeat within
  // one scheduler, so no tie-break is needed.
  struct Less {
    bool operator()(const task_ptr& a, const task_ptr& b) const { return a->id() > b->id(); }
  };

  explicit Queue_Strategy_Impl(Task_Clock& clock = Task_Clock::system())
    : Queue_Strategy<TASK_TYPE>(clock)
  {
  }

  // Takes the strategy over; called before the scheduler's threads start.
  bool add_strategy(Queue_Strategy_Ptr strategy)
  {
    QORV_CHECK_NULL(strategy, false);
    strategies_.push_back(std::move(strategy));
    return true;
  }

private:
  bool enqueue_able_i(const task_ptr& task) override
  {
    for (const Queue_Strategy_Ptr& s : strategies_)
      if (!s->enqueue_able_i(task))
        return false;
    return true;
  }

  bool dequeue_able_i(const task_ptr& task) override
  {
    for (const Queue_Strategy_Ptr& s : strategies_)
      if (!s->dequeue_able_i(task))
        return false;
    return true;
  }

  bool call_able_i(const task_ptr& task) override
  {
    for (const Queue_Strategy_Ptr& s : strategies_)
      if (!s->call_able_i(task))
        return false;
    return true;
  }

  void notify_break_i(const task_ptr& task) override
  {
    for (const Queue_Strategy_Ptr& s : strategies_)
      s->notify_break_i(task);
  }

  void notify_enqueued_i(const task_ptr& task) override
  {
    for (const Queue_Strategy_Ptr& s : strategies_)
      s->notify_enqueued_i(task);
  }

  void notify_dequeued_i(const task_ptr& task) override
  {
    for (const Queue_Strategy_Ptr& s : strategies_)
      s->notify_dequeued_i(task);
  }

  void notify_finished_i(const task_ptr& task) override
  {
    for (const Queue_Strategy_Ptr& s : strategies_)
      s->notify_finished_i(task);
  }

  std::vector<Queue_Strategy_Ptr> strategies_;  // in order of addition; owned
};
