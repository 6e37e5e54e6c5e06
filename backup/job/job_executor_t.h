#pragma once
// The base of a job's executor: the fixed sequence of one run and the default answers of every
// other operation. A job builds a fresh executor for each action and destroys it after.
//
//   execute:  source/options present? -> is_active? (no: SKIPPED, no event)
//             -> precondition and check_condition (no: IDLE, sync, no event)
//             -> start event -> pre-action -> execute_i -> post-action
//             -> exactly one of success / canceled / failure
#include "backup/qorv/check_macros.h"
#include "platform/job/execute_script.h"
#include "platform/job/job.h"

#include <ctime>

template <class Source, class Options, class Event_Handler>
class Job_Executor_T {
public:
  using event_handler_type = Event_Handler;

  explicit Job_Executor_T(Job& job)
    : job_(job),
      def_(*job.definition()),
      tgt_(def_.target()),
      act_(job.activity()),
      evt_handler_(job),
      // A document of another plug-in type counts as missing rather than being misread.
      src_(dynamic_cast<Source*>(def_.source.get())),
      opts_(dynamic_cast<Options*>(def_.options.get()))
  {
  }
  virtual ~Job_Executor_T() = default;
  Job_Executor_T(const Job_Executor_T&) = delete;
  Job_Executor_T& operator=(const Job_Executor_T&) = delete;

  virtual bool remove() { return true; }
  virtual bool setup_ondemand() { return true; }
  virtual bool remove_ondemand() { return true; }
  virtual bool update(Job_Definition_var) { return true; }
  virtual bool rollback() { return true; }
  virtual bool execute_i(const Job::Action_Options* options) = 0;

  // The pre-action script; true when it succeeded (or its failure is ignored) and the job is
  // still running when it ends.
  virtual bool execute_pre_action()
  {
    const bool ran = execute_script(def_.pre_action(), false, job_.log_msg_callback()) != 0 ||
                     def_.ignore_pre_action_failure();
    return ran && act_.state == JOB_STATE_RUNNING;
  }

  // The post-action script, run in the completing state; true when there is none.
  virtual bool execute_post_action()
  {
    if (def_.post_action().empty())
      return true;
    if (act_.state != JOB_STATE_COMPLETING)
      job_.state(JOB_STATE_COMPLETING);
    return execute_script(def_.post_action(), false, job_.log_msg_callback()) != 0 ||
           def_.ignore_post_action_failure();
  }

  virtual bool check_condition() { return true; }
  virtual bool is_active(const Job::Action_Options*) { return true; }

  // One run; see the top of this file. False for a run that failed or was canceled.
  bool execute(const Job::Action_Options* options)
  {
    QORV_CHECK_NULL(src_, false);
    QORV_CHECK_NULL(opts_, false);
    if (!is_active(options)) {
      act_.last_run_time = std::time(nullptr);
      act_.state = JOB_STATE_SKIPPED;
      return true;
    }
    if (!execute_precondition() || !check_condition()) {
      const time_t now = std::time(nullptr);
      act_.start_time = now;
      act_.last_run_time = now;
      act_.state = JOB_STATE_IDLE;
      job_.sync(nullptr);
      return true;
    }
    evt_handler_.handle_start_job();
    const bool pre = execute_pre_action();
    const bool ran = pre && execute_i(options);
    bool post = true;
    if (ran || def_.run_post_action_always())
      post = execute_post_action();
    if (pre && ran && post) {
      evt_handler_.handle_success();
      return true;
    }
    if (act_.state == JOB_STATE_CANCELING)
      evt_handler_.handle_canceled();
    else
      evt_handler_.handle_failure(-1, nullptr);
    return false;
  }

  bool execute_precondition() { return execute_script(def_.precondition(), false, nullptr) != 0; }

protected:
  Job& job_;
  Job_Definition& def_;
  Job_Target& tgt_;
  Job_Activity& act_;
  Event_Handler evt_handler_;
  Source* src_;
  Options* opts_;
};
