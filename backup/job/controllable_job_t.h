#pragma once
// A job whose run the host can steer: stop, pause, resume and switch only request a state; the
// running executor sees the state through its stop test and ends by itself.
#include "backup/job/default_job_t.h"

template <class E>
class Controllable_Job_T : public Default_Job_T<E> {
public:
  explicit Controllable_Job_T(Job_Definition_var def) : Default_Job_T<E>(std::move(def)) {}
  ~Controllable_Job_T() override = default;

protected:
  using Default_Job_T<E>::abort_i;

  int stop_i(const Job::Action_Options*) override { return this->state_i(JOB_STATE_CANCELING); }
  int pause_i(const Job::Action_Options*) override { return this->state_i(JOB_STATE_PAUSING); }
  int resume_i(const Job::Action_Options*) override { return this->state_i(JOB_STATE_RUNNING); }
  int switch_i(const Job::Action_Options*) override { return this->state_i(JOB_STATE_SWITCHING); }
  virtual int abort_i() { return this->state_i(JOB_STATE_ABORTING); }
};
