/*
 * Probe_Task runs the body given when it is constructed, or returns CODE_SUCCESS when none was
 * given. Spy_Strategy implements each Queue_Strategy<Probe_Task> hook by adding a "tag:hook:name"
 * entry to a Journal. For the three able questions, it returns the matching answer function's
 * result, or true when that function is empty. Several spies can share one Journal, which takes a
 * lock so that hooks called from worker threads can append while the test reads.
 */
#pragma once
// A task type whose body the test supplies, a sub-strategy that records every hook it is asked
// and answers as told, and the scheduler over them.
#include "backup/models/task/details/queue_strategy_impl.h"
#include "backup/models/task/details/task_strategy_scheduler.h"
#include "backup/models/task/details/task_worker.h"
#include "backup/models/task/thread_task.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace task_test {

class Probe_Task : public Thread_Task<Probe_Task> {
public:
  using Body = std::function<Task_Base::Error(Probe_Task&)>;

  Probe_Task() = default;
  Probe_Task(std::string name, std::string owner, Body body = Body()) : body_(std::move(body))
  {
    this->name(std::move(name));
    this->owner(std::move(owner));
  }

  Task_Base::Error call() override { return body_ ? body_(*this) : CODE_SUCCESS; }

private:
  Body body_;
};

using Probe_Ptr = std::shared_ptr<Probe_Task>;
using Probe_Strategy = Queue_Strategy_Impl<Probe_Task>;
using Probe_Worker = Thread_Task_Worker<Probe_Task>;
using Probe_Scheduler = Task_Strategy_Scheduler<Probe_Task, Probe_Worker, Probe_Strategy>;

// Thread-safe list of strings shared by recorders.
class Journal {
public:
  void add(std::string entry)
  {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy, so the caller reads the entries without holding the lock.
  std::vector<std::string> entries() const
  {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
  }

private:
  mutable std::mutex lock_;
  std::vector<std::string> entries_;
};

// Records "<tag>:<hook>:<task name>" for every hook it is asked and answers each question with
// the function given (true when none).
class Spy_Strategy : public virtual Queue_Strategy<Probe_Task> {
public:
  using Answer = std::function<bool(const Probe_Ptr&)>;

  // journal_ is held by reference, so the Journal must outlive the spy.
  Spy_Strategy(std::string tag, Journal& journal) : tag_(std::move(tag)), journal_(journal) {}

  // These are public and read without a lock, so set them before the scheduler can call any hook.
  Answer enqueue_answer, dequeue_answer, call_answer;
  std::function<void(const Probe_Ptr&)> on_break, on_dequeued;

protected:
  bool enqueue_able_i(const Probe_Ptr& t) override { return ask("enqueue_able", enqueue_answer, t); }
  bool dequeue_able_i(const Probe_Ptr& t) override { return ask("dequeue_able", dequeue_answer, t); }
  bool call_able_i(const Probe_Ptr& t) override { return ask("call_able", call_answer, t); }
  void notify_break_i(const Probe_Ptr& t) override
  {
    note("notify_break", t);
    if (on_break)
      on_break(t);
  }
  void notify_enqueued_i(const Probe_Ptr& t) override { note("notify_enqueued", t); }
  void notify_dequeued_i(const Probe_Ptr& t) override
  {
    note("notify_dequeued", t);
    if (on_dequeued)
      on_dequeued(t);
  }
  void notify_finished_i(const Probe_Ptr& t) override { note("notify_finished", t); }

private:
  bool ask(const char* hook, const Answer& answer, const Probe_Ptr& t)
  {
    // The entry is written before the answer runs, so the journal keeps the order of the hook
    // calls even when an answer itself records something.
    note(hook, t);
    return answer ? answer(t) : true;
  }
  void note(const char* hook, const Probe_Ptr& t) { journal_.add(tag_ + ":" + hook + ":" + t->name()); }

  std::string tag_;
  Journal& journal_;
};

} // namespace task_test
