#pragma once
// A job: one run at a time of a job definition, on a thread of its own that the job's
// implementation starts from start_i. The host holds jobs through ACE_Intrusive_Auto_Ptr<Job>;
// a new job already counts the creator's reference.
//
// The host's side (the public actions without "_i") keeps three promises to implementations:
// start() sets the state to JOB_STATE_RUNNING before start_i; it takes a reference for the job
// thread before start_i and complete() drops it as its very last step, so the job outlives its
// thread; stop() is how a user's stop request (Ctrl-C, a command) reaches the job.
#include "platform/job/job_activity.h"
#include "platform/job/job_definition.h"
#include "platform/job/job_result.h"
#include "platform/job/vm_job_progress.h"

#include <ace/Auto_Event.h>
#include <ace/Event_Handler.h>
#include <ace/Intrusive_Auto_Ptr.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Job : public ACE_Event_Handler {
public:
  using Action_Options = std::map<std::string, json_spirit::Value>;

  explicit Job(Job_Definition_var def);
  ~Job() override;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  static void intrusive_add_ref(Job* job);
  static void intrusive_remove_ref(Job* job);
  // The job's own count (a new job counts one): the release whose decrement reaches zero
  // deletes the job, exactly once.
  Reference_Count add_reference() override;
  Reference_Count remove_reference() override;

  // ---- The host's actions; each answers what its _i answered (0 or -1).
  int start(const Action_Options* opts = nullptr);
  int stop(const Action_Options* opts = nullptr);
  int pause(const Action_Options* opts = nullptr);
  int resume(const Action_Options* opts = nullptr);
  int abort(const Action_Options* opts = nullptr);
  int switch_over(const Action_Options* opts = nullptr);
  int enable(const Action_Options* opts = nullptr);
  int disable(const Action_Options* opts = nullptr);
  int remove(bool keep_data, const Action_Options* opts = nullptr);
  int update(Job_Definition_var pre_def);
  int rollback();
  int setup_ondemand();

  // Waits until the run started by start() has completed; null waits without limit.
  // True once completed.
  bool wait(const ACE_Time_Value* relative_timeout);
  bool running() const;
  Job_Outcome outcome() const;
  Job_Result result() const;
  std::vector<Job_Event_Record> events() const;
  std::vector<Job_Alert> alerts() const;
  // Lines that scripts wrote through log_msg_callback().
  std::vector<std::string> log_lines() const;
  // The first error line (LM_ERROR or worse) logged under the run: by the job thread itself
  // (from set_job_thread() to complete()) or by its scripts and servants through
  // log_msg_callback(); empty when none. It names a failure that raised no alert.
  std::string first_error_line() const;
  int sync_count() const;
  // False when the activity file could not be mapped; the job then refuses to start.
  bool activity_mapped() const { return static_cast<bool>(activity_map_); }
  const std::string& activity_path() const { return activity_map_.path(); }
  std::string activity_message() const;

  // ---- For job implementations and their executors.
  Job_Definition* definition() const { return def_.get(); }
  Job_Activity& activity() const { return *act_; }
  Job_State state() const { return act_->state.load(); }
  // Sets the state and signals the state event.
  void state(Job_State s);
  // An action's state request: sets the state; answers 0.
  int state_i(Job_State s);
  // Writes the activity back to its file (after changes made outside a run); 0 on success.
  int sync(const Action_Options* opts);
  // Called first on the job thread; from here to complete() the thread's own error lines are
  // kept (first_error_line()).
  void set_job_thread();
  // Called last on the job thread: settles the outcome, wakes wait(), drops the thread's
  // reference (which may destroy the job).
  void complete();
  std::shared_ptr<ACE_Log_Msg_Callback> log_msg_callback() const { return log_cb_; }
  // An auto-reset event signalled at every state change.
  ACE_Event_Base& state_event() { return state_event_; }
  void set_result(const char* key, json_spirit::Value&& value);
  void append_result(Job_Result::Restore_Path_Entry&& entry);

  // Reports of Job_Event_Handler and write_job_alert.
  void record_event(Job_Event_Record&& event) const;
  // The VMs of the job's last progress report (names, states, sizes), for the host's display.
  void record_vm_progress(const std::vector<VM_Job_Progress>& progresses) const;
  std::vector<VM_Job_Progress> vm_progress() const;
  void record_alert(Job_Alert&& alert) const;
  // Stores a failure's code and text in the activity.
  void record_failure(int code, const std::string& message);

protected:
  virtual int setup_ondemand_by_job(const Action_Options* opts);
  virtual int start_i(const Action_Options* opts);
  virtual int stop_i(const Action_Options* opts);
  virtual int enable_i(const Action_Options* opts);
  virtual int disable_i(const Action_Options* opts);
  virtual int pause_i(const Action_Options* opts);
  virtual int resume_i(const Action_Options* opts);
  virtual int abort_i(const Action_Options* opts);
  virtual int switch_i(const Action_Options* opts);
  virtual int remove_i(bool keep_data, const Action_Options* opts);
  virtual int update_i(Job_Definition_var pre_def);
  virtual int rollback_i();
  virtual int can_update_i();
  virtual int setup_ondemand_i();
  virtual int run_i(const Action_Options* opts);

private:
  class Log_Callback;
  class Thread_Log_Callback;
  // Keeps the first line of an error record as the run's first error.
  void note_error(const char* text);
  // Takes the job thread's log callback back (on that thread only).
  void release_thread_log();

  Job_Definition_var def_;
  Job_Activity_Map activity_map_;
  std::unique_ptr<Job_Activity> fallback_;  // when the file cannot be mapped
  Job_Activity* act_ = nullptr;
  ACE_Auto_Event state_event_;
  std::shared_ptr<ACE_Log_Msg_Callback> log_cb_;
  // The job thread's own log callback while it runs, and the one it replaced.
  std::unique_ptr<Thread_Log_Callback> thread_log_cb_;
  ACE_Log_Msg_Callback* saved_thread_cb_ = nullptr;
  std::atomic<Reference_Count> refcount_{1};
  std::atomic<bool> thread_ref_{false};  // start() took a reference for the job thread

  mutable std::mutex lock_;  // guards everything below
  mutable std::condition_variable done_;
  bool running_ = false;
  mutable Job_Outcome outcome_ = JOB_OUTCOME_NONE;
  Job_Result result_;
  mutable std::vector<Job_Event_Record> events_;
  mutable std::vector<Job_Alert> alerts_;
  mutable std::vector<VM_Job_Progress> vm_progress_;
  std::vector<std::string> log_lines_;
  std::string first_error_;
  int sync_count_ = 0;
  ACE_thread_t job_thread_{};
};
