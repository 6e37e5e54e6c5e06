#pragma once
// Runs tasks in servant processes: each task is one parameter object that a new servant
// process gets as the params of one JSON-RPC request; its answer goes to the result callback,
// whose code decides what follows (0 done, 1 failed, 2 failed and to be queued again while the
// retry limit allows: the codes of Task_Base::Error).
//
// Order of use: construct; register_stop_callback; enable_owner_limit / enable_retry as needed;
// enqueue_task for every task; activate once; poll is_running; wait once; destroy.
//
// What it promises:
// - at most `servants` processes at a time (activate), and at most the owner limit of them for
//   one owner; among the tasks that may start, the highest priority first, then the oldest;
// - for every servant the start-up callback runs on a fresh Servant before the process starts
//   (it names the program, its configuration and the environment); a refusal fails the task;
// - the request's method is the scheduler's name: a servant finds its handler by it;
// - every task that ran gets exactly one result callback per attempt: the servant's answer, or
//   an error response when the servant could not start, crashed, was killed, exited without
//   an answer or answered garbage;
// - once the stop callback answers true no task starts any more; running servants get the grace
//   period to see the stop themselves (through their job's activity), then they are ended;
// - wait() returns when nothing runs any more; every servant process has been reaped by then.
#include "platform/jsonrpc/json_rpc_object.h"
#include "platform/servant/servant.h"
#include "platform/servant/servant_process.h"

#include <ace/Time_Value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Servant_Task_Scheduler {
public:
  using Stop_Callback = std::function<bool()>;
  using Startup_Callback = std::function<bool(Servant& servant, const json_spirit::Object& params)>;
  // Answers 0 (done), 1 (failed) or 2 (failed, to be queued again).
  using Result_Callback = std::function<int(JSON_RPC_Object_var response)>;
  using Finished_Callback = std::function<void()>;

  enum Result_Code { RESULT_SUCCESS = 0, RESULT_FAILED = 1, RESULT_FAILED_RETRY = 2 };

  static constexpr int DEFAULT_STOP_GRACE_SECONDS = 60;

  // `name`: the scheduler's name, also the method of its requests; `queue_limit`: tasks that
  // may wait at once.
  Servant_Task_Scheduler(const std::string& name, std::size_t queue_limit);
  // Stops dispatching and waits, when the caller did not.
  ~Servant_Task_Scheduler();
  Servant_Task_Scheduler(const Servant_Task_Scheduler&) = delete;
  Servant_Task_Scheduler& operator=(const Servant_Task_Scheduler&) = delete;

  // Polled while tasks wait or run (from the scheduler's threads, one call at a time).
  bool register_stop_callback(Stop_Callback cb);
  // At most `limit` running tasks per owner; false for a limit below 1 or after activate.
  bool enable_owner_limit(int limit);
  // A task whose result callback answers 2 is queued again at most `retry_times` times, each
  // time not before `retry_interval` seconds have passed. False after activate.
  bool enable_retry(unsigned int retry_times, unsigned int retry_interval);
  // Queues one task. `task_id` (may be null) receives its id, which is also the id of its
  // requests. False when the queue is full or the scheduler has stopped or finished.
  bool enqueue_task(const json_spirit::Object& params, const std::string& owner, int priority,
                    const std::string& name, int* task_id);
  // Called once, from a scheduler thread, as soon as is_running() has turned false: a caller
  // that waits between polls of is_running() can be woken then instead of at its next poll.
  // False after activate.
  bool set_finished_callback(Finished_Callback cb);
  // Starts dispatching on `servants` threads, one servant process each. False for fewer than
  // 1, a missing callback, or a second call.
  bool activate(int servants, Startup_Callback startup, Result_Callback result);
  // True from activate until every task has ended (or, after a stop, every running one).
  bool is_running() const;
  // Returns when nothing runs any more; at once when the scheduler was never activated.
  void wait();

  // How long running servants may take to end by themselves after the stop; then SIGTERM,
  // and SIGKILL a little later. Set before activate.
  void set_stop_grace_period(const ACE_Time_Value& grace);
  void set_process_limits(const Servant_Process::Limits& limits);

  const std::string& name() const { return name_; }
  // Counts, for logs and tests.
  std::size_t started_servants() const { return started_.load(); }
  bool stopped() const { return stopped_.load(); }

private:
  struct Task {
    int id = 0;
    std::string owner;
    int priority = 0;
    std::string name;
    json_spirit::Object params;
    unsigned int retries = 0;  // times queued again so far
    std::uint64_t order = 0;   // arrival, for first-in first-out among equals
    std::chrono::steady_clock::time_point not_before;
  };

  void worker_i();
  // Runs one attempt of the task; the result callback's code.
  int run_task_i(const Task& task);
  // Polls the stop callback (one caller at a time) and latches a stop; true once stopped.
  bool poll_stop_i();
  // True when a servant running now has to be ended.
  bool must_end_i();
  // Under lock_: the position in queue_ of the next task that may start, or queue_.end().
  std::deque<Task>::iterator next_task_i(std::chrono::steady_clock::time_point now);
  // Under lock_.
  bool finished_i() const;
  // Under lk (lock_): runs the finished callback, without the lock, the first time the
  // scheduler is found finished.
  void announce_finished_i(std::unique_lock<std::mutex>& lk);

  const std::string name_;
  const std::size_t queue_limit_;

  mutable std::mutex lock_;  // guards everything below up to the callbacks
  std::condition_variable changed_;
  std::deque<Task> queue_;
  std::map<std::string, int> running_per_owner_;
  int running_ = 0;
  int owner_limit_ = 0;  // 0: none
  unsigned int retry_times_ = 0;
  unsigned int retry_interval_ = 0;
  bool activated_ = false;
  int next_id_ = 1;
  std::uint64_t next_order_ = 0;
  ACE_Time_Value grace_{DEFAULT_STOP_GRACE_SECONDS};
  Servant_Process::Limits limits_;

  std::mutex stop_lock_;  // one stop-callback call at a time; guards stop_cb_
  Stop_Callback stop_cb_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::int64_t> stop_seen_ns_{0};  // steady-clock time of the stop

  Startup_Callback startup_;  // set once by activate, before the threads start
  Result_Callback result_;
  Finished_Callback finished_;       // set before activate
  bool finished_announced_ = false;  // guarded by lock_

  std::atomic<std::size_t> started_{0};
  std::mutex join_lock_;  // guards threads_ while joining
  std::vector<std::thread> threads_;
};
