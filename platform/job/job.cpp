#include "platform/job/job.h"

#include "platform/job/uuid.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <ace/OS_NS_Thread.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// A run's own id. FC_TEST_RUN_ID (tests only) names the id instead, so that a test can play a
// platform that hands a run an id used before.
void draw_run_id(unsigned char* id)
{
  const char* const forced = std::getenv("FC_TEST_RUN_ID");
  if (forced != nullptr && *forced != '\0' && uuid_string_to_binary(forced, id) == 0)
    return;
  uuid_binary(id);
}

} // namespace

// Script output of a job: kept for the host and printed with the job's name.
class Job::Log_Callback : public ACE_Log_Msg_Callback {
public:
  explicit Log_Callback(Job& job) : job_(job) {}
  void log(ACE_Log_Record& record) override
  {
    const char* const text = record.msg_data();
    std::string line = text != nullptr ? text : "";
    while (!line.empty() && line.back() == '\n')
      line.pop_back();
    if (is_error(record))
      job_.note_error(line.c_str());
    ACE_DEBUG((LM_INFO, "Job %s: %s\n", job_.definition()->name().c_str(), line.c_str()));
    std::lock_guard<std::mutex> guard(job_.lock_);
    job_.log_lines_.push_back(std::move(line));
  }

  static bool is_error(const ACE_Log_Record& record) { return record.type() >= LM_ERROR; }

private:
  Job& job_;
};

// The job thread's own log records, seen by ACE before they are printed: an executor that gives
// up logs why, often without raising an alert. Nothing is logged from here (ACE is inside a log
// call); the callback that was installed before goes on receiving every record.
class Job::Thread_Log_Callback : public ACE_Log_Msg_Callback {
public:
  Thread_Log_Callback(Job& job, ACE_Log_Msg_Callback* next) : job_(job), next_(next) {}
  void log(ACE_Log_Record& record) override
  {
    if (Log_Callback::is_error(record))
      job_.note_error(record.msg_data());
    if (next_ != nullptr)
      next_->log(record);
  }

private:
  Job& job_;
  ACE_Log_Msg_Callback* const next_;
};

Job::Job(Job_Definition_var def)
  : def_(def ? std::move(def) : std::make_shared<Job_Definition>()),
    log_cb_(std::make_shared<Log_Callback>(*this))
{
  reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
  if (activity_map_.open(def_->id(), def_->type(), true) == 0) {
    act_ = activity_map_.get();
  } else {
    fallback_.reset(static_cast<Job_Activity*>(::operator new(Job_Activity::FILE_SIZE)));
    std::memset(static_cast<void*>(fallback_.get()), 0, Job_Activity::FILE_SIZE);
    act_ = fallback_.get();
  }
}

Job::~Job()
{
  release_thread_log();
  activity_map_.close();
  if (fallback_)
    ::operator delete(static_cast<void*>(fallback_.release()));
}

ACE_Event_Handler::Reference_Count Job::add_reference()
{
  return ++refcount_;
}

ACE_Event_Handler::Reference_Count Job::remove_reference()
{
  const Reference_Count left = --refcount_;
  if (left == 0)
    delete this;
  return left;
}

void Job::intrusive_add_ref(Job* job)
{
  if (job != nullptr)
    job->add_reference();
}

void Job::intrusive_remove_ref(Job* job)
{
  if (job != nullptr)
    job->remove_reference();
}

int Job::start(const Action_Options* opts)
{
  if (!activity_mapped()) {
    // Reported like any failed run (a full state disk among the reasons): the host shows why.
    const std::string why = "Job " + def_->id() + " cannot start: its activity is not mapped (" +
                            activity_map_.error() + ").";
    ACE_ERROR((LM_ERROR, "%s\n", why.c_str()));
    record_failure(-1, why);
    state(JOB_STATE_ERROR);
    std::lock_guard<std::mutex> guard(lock_);
    outcome_ = JOB_OUTCOME_FAILED;
    events_.push_back({JOB_EVENT_FAILURE, -1, why});
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (running_) {
      ACE_ERROR((LM_ERROR, "Job %s is already running.\n", def_->id().c_str()));
      return -1;
    }
    running_ = true;
    outcome_ = JOB_OUTCOME_NONE;
    events_.clear();
    alerts_.clear();
    first_error_.clear();
    result_ = Job_Result();
  }
  Job_Activity& act = activity();
  // Every run gets an id of its own: what a run writes under it (its pieces in the pool) is
  // never the path of an earlier run of the definition.
  draw_run_id(act.id);
  act.size = act.set_size = act.set_storage_size = 0;
  act.progress = 0;
  act.processed_size = act.speed = 0;
  act.code = 0;
  activity_map_.message(std::string());
  act.start_time = std::time(nullptr);
  state(JOB_STATE_RUNNING);

  add_reference();
  thread_ref_ = true;
  const int rc = start_i(opts);
  if (rc != 0) {
    ACE_ERROR((LM_ERROR, "Job %s failed to start.\n", def_->id().c_str()));
    record_failure(-1, "The job failed to start.");
    state(JOB_STATE_ERROR);
    {
      std::lock_guard<std::mutex> guard(lock_);
      running_ = false;
      outcome_ = JOB_OUTCOME_FAILED;
    }
    done_.notify_all();
    if (thread_ref_.exchange(false))
      remove_reference();  // the caller still holds its own reference
  }
  return rc;
}

int Job::stop(const Action_Options* opts) { return stop_i(opts); }
int Job::pause(const Action_Options* opts) { return pause_i(opts); }
int Job::resume(const Action_Options* opts) { return resume_i(opts); }
int Job::abort(const Action_Options* opts) { return abort_i(opts); }
int Job::switch_over(const Action_Options* opts) { return switch_i(opts); }
int Job::enable(const Action_Options* opts) { return enable_i(opts); }
int Job::disable(const Action_Options* opts) { return disable_i(opts); }
int Job::remove(bool keep_data, const Action_Options* opts) { return remove_i(keep_data, opts); }
int Job::update(Job_Definition_var pre_def) { return update_i(std::move(pre_def)); }
int Job::rollback() { return rollback_i(); }
int Job::setup_ondemand() { return setup_ondemand_i(); }

bool Job::wait(const ACE_Time_Value* relative_timeout)
{
  std::unique_lock<std::mutex> guard(lock_);
  const auto finished = [this] { return !running_; };
  if (relative_timeout == nullptr) {
    done_.wait(guard, finished);
    return true;
  }
  const auto d = std::chrono::milliseconds(relative_timeout->msec());
  return done_.wait_for(guard, d, finished);
}

bool Job::running() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return running_;
}

Job_Outcome Job::outcome() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return outcome_;
}

Job_Result Job::result() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return result_;
}

std::vector<Job_Event_Record> Job::events() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

std::vector<Job_Alert> Job::alerts() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return alerts_;
}

std::vector<std::string> Job::log_lines() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return log_lines_;
}

std::string Job::first_error_line() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return first_error_;
}

void Job::note_error(const char* text)
{
  // The first line only: a record may carry a stack trace or a dump below its message.
  std::string line = text != nullptr ? text : "";
  const std::string::size_type end = line.find_first_of("\r\n");
  if (end != std::string::npos)
    line.erase(end);
  if (line.empty())
    return;
  std::lock_guard<std::mutex> guard(lock_);
  if (first_error_.empty())
    first_error_ = std::move(line);
}

int Job::sync_count() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return sync_count_;
}

std::string Job::activity_message() const
{
  return ::activity_message(*act_);
}

void Job::state(Job_State s)
{
  act_->state.store(s);
  state_event_.signal();
}

int Job::state_i(Job_State s)
{
  ACE_DEBUG((LM_DEBUG, "Job %s: state %s requested.\n", def_->id().c_str(),
             job_state_to_string(s)));
  state(s);
  return 0;
}

int Job::sync(const Action_Options*)
{
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++sync_count_;
  }
  return activity_map_ ? activity_map_.sync() : 0;
}

void Job::set_job_thread()
{
  {
    std::lock_guard<std::mutex> guard(lock_);
    job_thread_ = ACE_OS::thr_self();
  }
  // A callback belongs to one thread's log (ACE keeps one per thread); the flag that lets ACE
  // call callbacks is the process's and stays on: threads without a callback are not touched.
  release_thread_log();
  ACE_Log_Msg* const log = ACE_Log_Msg::instance();
  thread_log_cb_.reset(new (std::nothrow) Thread_Log_Callback(*this, log->msg_callback()));
  if (!thread_log_cb_)
    return;
  saved_thread_cb_ = log->msg_callback(thread_log_cb_.get());
  log->set_flags(ACE_Log_Msg::MSG_CALLBACK);
}

void Job::release_thread_log()
{
  if (!thread_log_cb_)
    return;
  ACE_thread_t thread;
  {
    std::lock_guard<std::mutex> guard(lock_);
    thread = job_thread_;
  }
  // Another thread's log cannot be touched safely; the job thread always ends in complete().
  if (!ACE_OS::thr_equal(thread, ACE_OS::thr_self()))
    return;
  ACE_Log_Msg::instance()->msg_callback(saved_thread_cb_);
  saved_thread_cb_ = nullptr;
  thread_log_cb_.reset();
}

void Job::complete()
{
  release_thread_log();
  const Job_State s = state();
  Job_Outcome outcome;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (outcome_ == JOB_OUTCOME_NONE) {
      if (s == JOB_STATE_SKIPPED)
        outcome_ = JOB_OUTCOME_SKIPPED;
      else if (s == JOB_STATE_IDLE)
        outcome_ = JOB_OUTCOME_IDLE;
      else
        outcome_ = JOB_OUTCOME_FAILED;
      outcome = outcome_;
      if (outcome == JOB_OUTCOME_FAILED) {
        events_.push_back({JOB_EVENT_FAILURE, -1, "the job ended without a result"});
      }
    } else {
      outcome = outcome_;
    }
  }
  if (outcome == JOB_OUTCOME_FAILED && s != JOB_STATE_ERROR) {
    ACE_ERROR((LM_ERROR, "Job %s(%s) ended without reporting a result.\n",
               def_->name().c_str(), def_->id().c_str()));
    record_failure(-1, "The job ended without reporting a result.");
    state(JOB_STATE_ERROR);
  }
  if (outcome != JOB_OUTCOME_SKIPPED && outcome != JOB_OUTCOME_IDLE)
    act_->last_run_time = std::time(nullptr);
  if (activity_map_)
    activity_map_.sync();
  ACE_DEBUG((LM_INFO, "Job %s(%s) completed: %s.\n", def_->name().c_str(), def_->id().c_str(),
             job_outcome_to_string(outcome)));
  {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
  }
  done_.notify_all();
  // Last step: this reference may be the job's last one.
  if (thread_ref_.exchange(false))
    remove_reference();
}

void Job::set_result(const char* key, json_spirit::Value&& value)
{
  if (key == nullptr)
    return;
  std::lock_guard<std::mutex> guard(lock_);
  result_.values[key] = std::move(value);
}

void Job::append_result(Job_Result::Restore_Path_Entry&& entry)
{
  std::lock_guard<std::mutex> guard(lock_);
  result_.restore_paths.push_back(std::move(entry));
}

void Job::record_event(Job_Event_Record&& event) const
{
  std::lock_guard<std::mutex> guard(lock_);
  switch (event.kind) {
  case JOB_EVENT_SUCCESS: outcome_ = JOB_OUTCOME_SUCCEEDED; break;
  case JOB_EVENT_CANCELED: outcome_ = JOB_OUTCOME_CANCELED; break;
  case JOB_EVENT_FAILURE: outcome_ = JOB_OUTCOME_FAILED; break;
  default: break;
  }
  events_.push_back(std::move(event));
}

void Job::record_vm_progress(const std::vector<VM_Job_Progress>& progresses) const
{
  std::lock_guard<std::mutex> guard(lock_);
  vm_progress_ = progresses;
}

std::vector<VM_Job_Progress> Job::vm_progress() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return vm_progress_;
}

void Job::record_alert(Job_Alert&& alert) const
{
  std::lock_guard<std::mutex> guard(lock_);
  alerts_.push_back(std::move(alert));
}

void Job::record_failure(int code, const std::string& message)
{
  act_->code = code;
  set_activity_message(*act_, message);
}

// The platform's default answers: actions a job type does not support fail and change nothing.
int Job::setup_ondemand_by_job(const Action_Options*) { return -1; }
int Job::start_i(const Action_Options*) { return -1; }
int Job::stop_i(const Action_Options*) { return -1; }

int Job::enable_i(const Action_Options*)
{
  act_->enabled = true;
  return 0;
}

int Job::disable_i(const Action_Options*)
{
  act_->enabled = false;
  return 0;
}

int Job::pause_i(const Action_Options*) { return -1; }
int Job::resume_i(const Action_Options*) { return -1; }
int Job::abort_i(const Action_Options*) { return state_i(JOB_STATE_CANCELING); }
int Job::switch_i(const Action_Options*) { return -1; }
int Job::remove_i(bool, const Action_Options*) { return 0; }
int Job::update_i(Job_Definition_var) { return 0; }
int Job::rollback_i() { return -1; }
int Job::can_update_i() { return 0; }
int Job::setup_ondemand_i() { return -1; }
int Job::run_i(const Action_Options*) { return -1; }
