#pragma once
// A job that runs an executor E on a detached thread of its own and builds a fresh E for every
// other action. The job thread runs (run_i):
//
//   set_job_thread -> uid into the activity -> E(job).execute(opts) -> complete()
//
// It catches every exception of the run, reports it as the run's failure, and always ends with
// complete(); the thread holds a reference to the job until it has left run_i.
#include "backup/job/run_options.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/make_unique_nothrow.h"
#include "backup/qorv/thread_helper.h"
#include "platform/job/job.h"
#include "platform/job/uuid.h"

#include <ace/Log_Msg.h>
#include <ace/Thread_Manager.h>

#include <exception>
#include <memory>

template <class E>
class Default_Job_T : public Job {
public:
  explicit Default_Job_T(Job_Definition_var def) : Job(std::move(def)) {}
  ~Default_Job_T() override = default;

  int handle_exception(ACE_HANDLE) override { return 0; }

protected:
  int start_i(const Job::Action_Options* opts) override
  {
    std::unique_ptr<Run_Options> opt = make_unique_nothrow<Run_Options>();
    QORV_CHECK_NULL(opt, -1);
    opt->job.reset(this);
    if (opts != nullptr)
      opt->opts = *opts;
    if (ACE_Thread_Manager::instance()->spawn(&Default_Job_T::run, opt.get(), JOB_THREAD_FLAGS,
                                              &thr_id_) == -1)
      return -1;
    opt.release();  // the thread owns it now
    return 0;
  }

  int stop_i(const Job::Action_Options*) override { return -1; }
  int resume_i(const Job::Action_Options*) override { return -1; }

  int abort_i(const Job::Action_Options*) override
  {
    const int result = this->state_i(JOB_STATE_CANCELING);
    ACE_Thread_Manager::instance()->cancel(thr_id_, 0);
    return result;
  }

  int remove_i(bool, const Job::Action_Options*) override
  {
    return guarded_i("remove", [this] {
      const Job_Schedule* const schedule = this->definition()->schedule.get();
      if (schedule != nullptr && schedule->type() == Job_Schedule::TYPE_ONDEMAND) {
        E executor(*this);
        executor.remove_ondemand();
      }
      E executor(*this);
      executor.remove();
      return 0;
    });
  }

  int update_i(Job_Definition_var pre_def) override
  {
    return guarded_i("update", [this, &pre_def] {
      E executor(*this);
      executor.update(pre_def);
      return 0;
    });
  }

  int setup_ondemand_i() override
  {
    return guarded_i("setup_ondemand", [this] {
      E executor(*this);
      return executor.setup_ondemand() ? 0 : -1;
    });
  }

  int rollback_i() override
  {
    Thread_Helper helper(JOB_THREAD_FLAGS, ACE_DEFAULT_THREAD_PRIORITY);
    // The detached thread may outlive this call: it keeps the job alive while it runs.
    ACE_Intrusive_Auto_Ptr<Job> hold(this);
    if (helper.spawn([hold, this] { run_rollback(); }) < 0)
      return -1;
    return 0;
  }

  int run_i(const Job::Action_Options* opts) override
  {
    this->set_job_thread();
    uuid_string_to_binary(this->definition()->uid().c_str(), this->activity().uid);
    guarded_i("run", [this, opts] {
      E executor(*this);
      executor.execute(opts);
      return 0;
    }, true);
    this->complete();
    return 0;
  }

  int run_rollback()
  {
    return guarded_i("rollback", [this] {
      E executor(*this);
      executor.rollback();
      return 0;
    });
  }

  static ACE_THR_FUNC_RETURN run(void* arg)
  {
    std::unique_ptr<Run_Options> opts(static_cast<Run_Options*>(arg));
    Default_Job_T* const job = static_cast<Default_Job_T*>(opts->job.get());
    job->run_i(opts->opts.empty() ? nullptr : &opts->opts);
    return 0;
  }

  ACE_thread_t thr_id_{};

private:
  // Runs an action body; an exception is logged and answers -1 (for the run, also reported as
  // the run's failure).
  template <class F>
  int guarded_i(const char* action, F&& body, bool report = false)
  {
    const char* what = "unknown exception";
    try {
      return body();
    } catch (const std::exception& e) {
      what = e.what();
      ACE_ERROR((LM_ERROR, "Job %s: %s failed with an exception: %s\n",
                 this->definition()->id().c_str(), action, what));
      if (report)
        typename E::event_handler_type(*this).handle_failure(-1, "%s", what);
    } catch (...) {
      ACE_ERROR((LM_ERROR, "Job %s: %s failed with an exception.\n",
                 this->definition()->id().c_str(), action));
      if (report)
        typename E::event_handler_type(*this).handle_failure(-1, "%s", what);
    }
    return -1;
  }
};
