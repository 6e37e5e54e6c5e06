/*
 * Scripts and records each step of a job executor for tests. Test_Executor overrides the steps of
 * Job_Executor_T, and each override records its name in the shared Script that script() returns,
 * then answers from that Script's fields. The pre and post actions still run the base steps.
 * live_executors counts the executors that currently exist, so a test can tell that every one was
 * destroyed. All executors of a test share one Script, so the records are written under its lock.
 */
#pragma once
// An executor for the job templates whose every step a test scripts and records.
#include "backup/fusioncompute/agent/job/backup_options.h"
#include "backup/fusioncompute/agent/job/backup_source.h"
#include "backup/fusioncompute/agent/job/restore_options.h"
#include "backup/fusioncompute/agent/job/restore_source.h"
#include "backup/job/job_executor_t.h"
#include "platform/job/job_event_handler.h"

#include <ace/Time_Value.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace job_test {

// What the test wants each step to answer, and what the steps saw. Shared by all executors of
// one test; reset by the fixture.
struct Script {
  // is_active answers active, check_condition answers condition, and execute_i acts as work says.
  bool active = true;
  bool condition = true;
  enum Work { SUCCEED, FAIL, THROW, WAIT_FOR_CANCEL } work = SUCCEED;
  bool rollback_done_signal = false;
  bool setup_ondemand = true;
  std::function<void(Job&)> on_check_condition;  // runs inside check_condition

  mutable std::mutex lock;  // guards the records below
  std::vector<std::string> calls;
  std::vector<Job_State> state_after_post;
  int options_seen = -1;  // -1 execute_i not called, 0 null options, else the map's size
  // The string value of the mode option; it is left as it was when the option is absent or not a
  // string.
  std::string option_value;

  void record(const std::string& call)
  {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
  }
  // Returns a copy taken under the lock, so a test can read the calls while executors still
  // record.
  std::vector<std::string> recorded() const
  {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
};

Script& script();
extern std::atomic<int> live_executors;

template <class Source, class Options>
class Test_Executor : public Job_Executor_T<Source, Options, Job_Event_Handler> {
  using Base = Job_Executor_T<Source, Options, Job_Event_Handler>;

public:
  // The count rises on construction and falls on destruction, so zero means no executor is alive.
  explicit Test_Executor(Job& job) : Base(job) { ++live_executors; }
  ~Test_Executor() override { --live_executors; }

  bool is_active(const Job::Action_Options*) override
  {
    script().record("is_active");
    return script().active;
  }
  bool check_condition() override
  {
    script().record("check_condition");
    if (script().on_check_condition)
      script().on_check_condition(this->job_);
    return script().condition;
  }
  bool execute_pre_action() override
  {
    script().record("pre_action");
    return Base::execute_pre_action();
  }
  bool execute_post_action() override
  {
    script().record("post_action");
    // The state is taken after the base post action has run, so each record shows what that step
    // left behind.
    const bool ok = Base::execute_post_action();
    std::lock_guard<std::mutex> guard(script().lock);
    script().state_after_post.push_back(this->act_.state);
    return ok;
  }
  bool execute_i(const Job::Action_Options* options) override
  {
    script().record("execute_i");
    {
      std::lock_guard<std::mutex> guard(script().lock);
      // An empty options map also records 0, the same as a null one.
      script().options_seen = options == nullptr ? 0 : static_cast<int>(options->size());
      if (options != nullptr) {
        const auto it = options->find("mode");
        if (it != options->end() && it->second.type() == json_spirit::str_type)
          script().option_value = it->second.get_str();
      }
    }
    switch (script().work) {
    case Script::SUCCEED:
      return true;
    case Script::FAIL:
      return false;
    case Script::THROW:
      throw std::runtime_error("executor blew up");
    case Script::WAIT_FOR_CANCEL:
      // Bounded: a test that never cancels fails instead of hanging.
      for (int i = 0; i < 300 && this->act_.state != JOB_STATE_CANCELING; ++i) {
        const ACE_Time_Value wait(0, 100 * 1000);
        this->job_.state_event().wait(&wait, 0);
      }
      return false;
    }
    return false;
  }
  bool remove() override
  {
    script().record("remove");
    return true;
  }
  bool remove_ondemand() override
  {
    script().record("remove_ondemand");
    return true;
  }
  bool update(Job_Definition_var) override
  {
    script().record("update");
    return true;
  }
  bool setup_ondemand() override
  {
    script().record("setup_ondemand");
    return script().setup_ondemand;
  }
  bool rollback() override
  {
    script().record("rollback");
    return true;
  }
};

using Test_Backup_Executor = Test_Executor<fusioncompute::Backup_Source, fusioncompute::Backup_Options>;
using Test_Restore_Executor =
    Test_Executor<fusioncompute::Restore_Source, fusioncompute::Restore_Options>;

} // namespace job_test
