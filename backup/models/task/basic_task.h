#pragma once
// The fields of a task record and their accessors. No accessor locks: the scheduler serialises
// every write (ids and admission under its lock, counts and times under its strategy's lock,
// state and error on the worker thread that holds the task).
#include "backup/models/task/task_base.h"

#include <ace/Time_Value.h>

#include <ctime>
#include <string>
#include <utility>

template <class TASK_TYPE>
class Task_Worker;

template <class TASK_TYPE>
class Basic_Task : public Task_Base {
public:
  using Worker = Task_Worker<TASK_TYPE>;

  void id(int v) { id_ = v; }
  int id() const { return id_; }
  void weight(int v) { weight_ = v; }
  int weight() const { return weight_; }
  void name(std::string v) { name_ = std::move(v); }
  const std::string& name() const { return name_; }
  void owner(std::string v) { owner_ = std::move(v); }
  const std::string& owner() const { return owner_; }
  void uuid(std::string v) { uuid_ = std::move(v); }
  const std::string& uuid() const { return uuid_; }
  void enqueued_count(unsigned int v) { enqueued_count_ = v; }
  unsigned int enqueued_count() const { return enqueued_count_; }
  void last_dequeue_time(time_t v) { last_dequeue_time_ = v; }
  time_t last_dequeue_time() const { return last_dequeue_time_; }
  void last_enqueue_time(time_t v) { last_enqueue_time_ = v; }
  time_t last_enqueue_time() const { return last_enqueue_time_; }
  void last_finished_time(time_t v) { last_finished_time_ = v; }
  time_t last_finished_time() const { return last_finished_time_; }
  void last_finished_tick(const ACE_Time_Value& v) { last_finished_tick_ = v; }
  const ACE_Time_Value& last_finished_tick() const { return last_finished_tick_; }
  void state(Task_Base::State v) { state_ = v; }
  Task_Base::State state() const { return state_; }
  void error(Task_Base::Error v) { error_ = v; }
  Task_Base::Error error() const { return error_; }
  void worker(Worker* v) { worker_ = v; }
  Worker* worker() { return worker_; }
  const Worker* worker() const { return worker_; }

protected:
  int id_ = 0;      // scheduling id, new at every queuing; smallest first within an owner
  int weight_ = 0;  // stored only
  std::string name_;
  std::string owner_;  // tasks of one owner share a queue and an owner-limit count
  std::string uuid_;   // stored only
  unsigned int enqueued_count_ = 0;  // admissions so far
  // Wall-clock seconds since the epoch, 0 = never.
  time_t last_dequeue_time_ = 0;
  time_t last_enqueue_time_ = 0;
  time_t last_finished_time_ = 0;
  // Monotonic time of the last finish, zero = never: retry intervals are measured on it, so a
  // step of the wall clock neither delays nor hastens a retry.
  ACE_Time_Value last_finished_tick_ = ACE_Time_Value::zero;
  Worker* worker_ = nullptr;  // the pool that ran the task last; not owned
  Task_Base::State state_ = STATE_INIT;
  Task_Base::Error error_ = CODE_SUCCESS;
};
