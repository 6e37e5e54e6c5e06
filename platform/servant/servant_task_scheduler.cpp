/*
 * Dispatches queued tasks to worker threads: each worker takes the best startable task from queue_
 * under lock_, runs one servant process for it without the lock, then updates the running counts
 * and may queue it again for a retry. poll_stop_i latches a stop and records its steady-clock
 * time. must_end_i, which Servant_Process::run polls, turns true once the grace period has passed
 * since that time. Finished means nothing runs and either the queue is empty or a stop was
 * latched; the first worker to see this runs the finished callback once. The setters that refuse
 * after activate must be called before it.
 */
#include "platform/servant/servant_task_scheduler.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Idle threads look at the stop callback this often.
constexpr std::chrono::milliseconds STOP_POLL{100};

// Nanoseconds since the steady clock's epoch, so the stop time fits the atomic int64
// stop_seen_ns_.
std::int64_t to_ns(Clock::time_point t)
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

} // namespace

Servant_Task_Scheduler::Servant_Task_Scheduler(const std::string& name, std::size_t queue_limit)
  : name_(name), queue_limit_(queue_limit)
{
}

Servant_Task_Scheduler::~Servant_Task_Scheduler()
{
  bool running = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    running = activated_;
  }
  if (running) {
    std::lock_guard<std::mutex> guard(join_lock_);
    // A stop latched earlier by poll_stop_i keeps its own time, since exchange returns true then.
    // Workers end after their current tasks instead of draining the queue, and running servants
    // still get the grace period.
    if (!threads_.empty() && !stopped_.exchange(true)) {
      stop_seen_ns_ = to_ns(Clock::now());
      changed_.notify_all();
    }
  }
  // Also runs for a scheduler that was never activated; threads_ is empty then and it returns at
  // once.
  wait();
}

bool Servant_Task_Scheduler::register_stop_callback(Stop_Callback cb)
{
  std::lock_guard<std::mutex> guard(stop_lock_);
  stop_cb_ = std::move(cb);
  return true;
}

bool Servant_Task_Scheduler::enable_owner_limit(int limit)
{
  std::lock_guard<std::mutex> guard(lock_);
  // Zero means no limit to next_task_i, so values below 1 cannot be set as a limit.
  if (limit < 1 || activated_) {
    ACE_ERROR((LM_ERROR, "Servant scheduler %s refused the owner limit %d.\n", name_.c_str(), limit));
    return false;
  }
  owner_limit_ = limit;
  return true;
}

bool Servant_Task_Scheduler::enable_retry(unsigned int retry_times, unsigned int retry_interval)
{
  std::lock_guard<std::mutex> guard(lock_);
  if (activated_)
    return false;
  retry_times_ = retry_times;
  retry_interval_ = retry_interval;
  return true;
}

void Servant_Task_Scheduler::set_stop_grace_period(const ACE_Time_Value& grace)
{
  std::lock_guard<std::mutex> guard(lock_);
  grace_ = grace;
}

void Servant_Task_Scheduler::set_process_limits(const Servant_Process::Limits& limits)
{
  std::lock_guard<std::mutex> guard(lock_);
  limits_ = limits;
}

bool Servant_Task_Scheduler::enqueue_task(const json_spirit::Object& params,
                                          const std::string& owner, int priority,
                                          const std::string& name, int* task_id)
{
  std::lock_guard<std::mutex> guard(lock_);
  // Before activation an empty queue already counts as finished, hence the activated_ check. After
  // activation a finished scheduler has no workers left to take the task.
  if (stopped_ || (activated_ && finished_i())) {
    ACE_ERROR((LM_ERROR, "Servant scheduler %s takes no more tasks: it has %s.\n", name_.c_str(),
               stopped_ ? "stopped" : "finished"));
    return false;
  }
  // Tasks queued again by worker_i for a retry do not pass this check.
  if (queue_.size() >= queue_limit_) {
    ACE_ERROR((LM_ERROR, "Servant scheduler %s refused task %s: %u tasks wait already.\n",
               name_.c_str(), name.c_str(), static_cast<unsigned>(queue_.size())));
    return false;
  }
  Task t;
  t.id = next_id_++;
  t.owner = owner;
  t.priority = priority;
  t.name = name;
  t.params = params;
  // A retried task keeps this order, so once its not_before has passed it ranks ahead of later
  // tasks of equal priority.
  t.order = next_order_++;
  queue_.push_back(std::move(t));
  if (task_id != nullptr)
    *task_id = queue_.back().id;
  changed_.notify_one();
  return true;
}

bool Servant_Task_Scheduler::set_finished_callback(Finished_Callback cb)
{
  std::lock_guard<std::mutex> guard(lock_);
  if (activated_)
    return false;
  finished_ = std::move(cb);
  return true;
}

bool Servant_Task_Scheduler::activate(int servants, Startup_Callback startup, Result_Callback result)
{
  // Held while threads_ is filled, so wait() and the destructor cannot iterate it meanwhile.
  std::lock_guard<std::mutex> join_guard(join_lock_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (activated_ || servants < 1 || !startup || !result) {
      ACE_ERROR((LM_ERROR, "Servant scheduler %s cannot be activated with %d servants%s.\n",
                 name_.c_str(), servants, activated_ ? " twice" : ""));
      return false;
    }
    startup_ = std::move(startup);
    result_ = std::move(result);
    activated_ = true;
  }
  ACE_DEBUG((LM_DEBUG, "Servant scheduler %s runs up to %d servants.\n", name_.c_str(), servants));
  try {
    threads_.reserve(static_cast<std::size_t>(servants));
    for (int i = 0; i < servants; ++i)
      threads_.emplace_back([this] { worker_i(); });
  } catch (const std::exception& e) {
    // The threads that did start carry the work; with none, the tasks cannot run.
    ACE_ERROR((LM_ERROR, "Servant scheduler %s started %u of %d threads: %s\n", name_.c_str(),
               static_cast<unsigned>(threads_.size()), servants, e.what()));
    // If some threads started, activate still answers true. With none, the queue is cleared so
    // finished_i holds and is_running turns false instead of staying true.
    if (threads_.empty()) {
      std::lock_guard<std::mutex> guard(lock_);
      queue_.clear();
      return false;
    }
  }
  return true;
}

bool Servant_Task_Scheduler::is_running() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return activated_ && !finished_i();
}

void Servant_Task_Scheduler::wait()
{
  std::lock_guard<std::mutex> guard(join_lock_);
  for (std::thread& t : threads_)
    if (t.joinable())
      t.join();
  threads_.clear();
}

bool Servant_Task_Scheduler::finished_i() const
{
  // After a stop, waiting tasks are abandoned; only running ones are waited for.
  return running_ == 0 && (queue_.empty() || stopped_);
}

void Servant_Task_Scheduler::announce_finished_i(std::unique_lock<std::mutex>& lk)
{
  // finished_announced_ is guarded by lock_, so the callback runs once even when several workers
  // get here. The lock is released around the callback, so it may call is_running.
  if (finished_announced_ || !finished_i())
    return;
  finished_announced_ = true;
  if (!finished_)
    return;
  const Finished_Callback cb = finished_;
  lk.unlock();
  try {
    cb();
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "The finished callback of servant scheduler %s failed: %s\n", name_.c_str(), e.what()));
  }
  lk.lock();
}

bool Servant_Task_Scheduler::poll_stop_i()
{
  if (stopped_)
    return true;
  std::lock_guard<std::mutex> guard(stop_lock_);
  // Checked again under stop_lock_, because another thread may have latched the stop while this
  // one waited for the lock.
  if (stopped_)
    return true;
  bool stop = false;
  try {
    // A callback that throws counts as no stop.
    stop = stop_cb_ && stop_cb_();
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "The stop callback of servant scheduler %s failed: %s\n", name_.c_str(),
               e.what()));
  }
  if (!stop)
    return false;
  // The time is stored before stopped_, so a thread that sees stopped_ also sees the time.
  stop_seen_ns_ = to_ns(Clock::now());
  stopped_ = true;
  ACE_DEBUG((LM_INFO, "Servant scheduler %s stops: no further servant starts.\n", name_.c_str()));
  changed_.notify_all();
  return true;
}

bool Servant_Task_Scheduler::must_end_i()
{
  if (!poll_stop_i())
    return false;
  ACE_Time_Value grace;
  {
    std::lock_guard<std::mutex> guard(lock_);
    grace = grace_;
  }
  // A grace of 60 s and 0 us gives 60,000,000,000 ns. With a grace of zero, a servant must end as
  // soon as the stop is seen.
  const std::int64_t grace_ns = static_cast<std::int64_t>(grace.sec()) * 1000000000LL +
                                static_cast<std::int64_t>(grace.usec()) * 1000LL;
  return to_ns(Clock::now()) - stop_seen_ns_.load() >= grace_ns;
}

std::deque<Servant_Task_Scheduler::Task>::iterator
Servant_Task_Scheduler::next_task_i(Clock::time_point now)
{
  auto best = queue_.end();
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    // Skips tasks still inside their retry interval and tasks whose owner is at the limit.
    if (it->not_before > now)
      continue;
    if (owner_limit_ > 0) {
      const auto r = running_per_owner_.find(it->owner);
      if (r != running_per_owner_.end() && r->second >= owner_limit_)
        continue;
    }
    // With priorities 5 (order 3), 5 (order 1) and 9 (order 4), order 4 wins. Without the 9, order
    // 1 wins.
    if (best == queue_.end() || it->priority > best->priority ||
        (it->priority == best->priority && it->order < best->order))
      best = it;
  }
  return best;
}

void Servant_Task_Scheduler::worker_i()
{
  std::unique_lock<std::mutex> lk(lock_);
  for (;;) {
    // The stop callback runs without lock_, so other workers keep dispatching and finishing
    // meanwhile.
    lk.unlock();
    const bool stop = poll_stop_i();
    lk.lock();
    if (stop || finished_i()) {
      announce_finished_i(lk);
      break;
    }
    const Clock::time_point now = Clock::now();
    const auto it = next_task_i(now);
    if (it == queue_.end()) {
      // Sleeps until the earliest retry time or STOP_POLL, whichever is sooner; a task due in 30
      // ms wakes the worker after 30 ms instead of 100. enqueue_task and other workers also notify
      // changed_.
      Clock::time_point until = now + STOP_POLL;
      for (const Task& t : queue_)
        if (t.not_before > now)
          until = std::min(until, t.not_before);
      changed_.wait_until(lk, until);
      continue;
    }
    Task task = std::move(*it);
    queue_.erase(it);
    // Counted before unlocking, so other workers see the owner's count and finished_i stays false
    // while this task runs.
    ++running_;
    ++running_per_owner_[task.owner];
    lk.unlock();

    const int code = run_task_i(task);

    lk.lock();
    --running_;
    const auto owner = running_per_owner_.find(task.owner);
    // Owners drop out of the map at zero, so it holds only owners with running tasks.
    if (owner != running_per_owner_.end() && --owner->second <= 0)
      running_per_owner_.erase(owner);
    if (code == RESULT_FAILED_RETRY) {
      // After a stop, nothing is queued again.
      if (stopped_) {
        ACE_DEBUG((LM_INFO, "Servant task %s is not retried: scheduler %s has stopped.\n",
                   task.name.c_str(), name_.c_str()));
      } else if (task.retries < retry_times_) {
        ++task.retries;
        task.not_before = Clock::now() + std::chrono::seconds(retry_interval_);
        ACE_DEBUG((LM_INFO, "Servant task %s is queued again (retry %u of %u).\n",
                   task.name.c_str(), task.retries, retry_times_));
        queue_.push_back(std::move(task));
      } else {
        ACE_ERROR((LM_ERROR, "Servant task %s failed; no retry is left.\n", task.name.c_str()));
      }
    }
    // Wakes workers blocked by the owner limit, and those that must now see the scheduler
    // finished.
    changed_.notify_all();
  }
  // Wakes the remaining workers so they see the stop or the finish without waiting out their poll.
  changed_.notify_all();
}

int Servant_Task_Scheduler::run_task_i(const Task& task)
{
  Servant servant;
  bool prepared = false;
  try {
    // A callback that throws counts as a refusal. A refused task still gets an error answer passed
    // to result_, so every attempt gets exactly one result callback.
    prepared = startup_(servant, task.params);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "The start-up callback of servant task %s failed: %s\n",
               task.name.c_str(), e.what()));
  }
  // Built even when preparation failed, so the error answer carries the task's id.
  const JSON_RPC_Object request =
      JSON_RPC_Object::request(json_spirit::Value(task.id), name_, json_spirit::Value(task.params));
  JSON_RPC_Object answer;
  if (!prepared) {
    answer.type = JSON_RPC_Object::TYPE_RESPONSE_ERROR;
    answer.id = request.id;
    answer.errnum = JSON_RPC_E_INTERNAL_ERROR;
    answer.errmsg = "The servant of task " + task.name + " could not be prepared.";
    ACE_ERROR((LM_ERROR, "%s\n", answer.errmsg.c_str()));
  } else {
    Servant_Process::Limits limits;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Copied under lock_ because set_process_limits may run concurrently.
      limits = limits_;
    }
    // Counts only servants actually launched, not refused ones.
    ++started_;
    ACE_DEBUG((LM_INFO, "Servant task %s (owner %s) starts servant %s.\n", task.name.c_str(),
               task.owner.c_str(), servant.name().c_str()));
    // Through must_end_i the stop callback is also polled while a servant runs.
    answer = Servant_Process::run(servant, request, [this] { return must_end_i(); }, limits);
  }
  JSON_RPC_Object_var response = make_json_rpc_object(std::move(answer));
  if (!response) {
    ACE_ERROR((LM_ERROR, "Servant task %s: out of memory for its answer.\n", task.name.c_str()));
    // RESULT_FAILED means no retry for this attempt.
    return RESULT_FAILED;
  }
  try {
    return result_(response);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "The result callback of servant task %s failed: %s\n",
               task.name.c_str(), e.what()));
    // A result callback that throws gives RESULT_FAILED, so the task is not queued again.
    return RESULT_FAILED;
  }
}
