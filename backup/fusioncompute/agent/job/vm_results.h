#pragma once
// What a job's servants report for their VMs, added up: the totals of the job and each VM's
// history. The backup and restore executors both derive from it; their result handlers read
// each answer here and credit it here, on the scheduler's threads (hence the atomic totals).
#include "backup/fusioncompute/agent/common/vm_history.h"
#include "backup/fusioncompute/agent/job/servant_task_book.h"
#include "backup/models/task/task_base.h"
#include "platform/job/job.h"
#include "platform/job/job_activity.h"
#include "platform/jsonrpc/json_rpc_object.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace fusioncompute {

class VM_Results {
protected:
  // A servant's report of success for the VM of the task it answers.
  struct Answer {
    int task_id = 0;
    std::string vm_key;
    std::uint64_t storaged_size = 0;
    std::uint64_t source_size = 0;
    std::uint64_t set_size = 0;
  };

  // Reads one servant's response; alerts in its result go to `job`. CODE_SUCCESS with `answer`
  // set when the servant succeeded for the VM of the task it answers; the servant's failure code
  // as it stands; CODE_FAILED after logging when the response cannot be read, answers no task of
  // the job or names another VM than its task's. `action` ("backup", "restore") names the job's
  // action in the log. Nothing is credited yet.
  //
  // A final failure of a task of the job (an error response, an unreadable result, code 1) that
  // raised no alert of its own becomes one alert naming the task's VM and the servant's reason,
  // so that the job's summary says which VM failed and why; none while the job is canceling
  // (a stopped servant is no failure to report), unless `alert_when_canceled`: the failure left
  // the user something to mend whatever stopped it.
  Task_Base::Error read_answer(JSON_RPC_Object_var resp, Job& job, const char* action,
                               Answer& answer, bool alert_when_canceled = false) const;

  // Adds a successful answer's sizes to the totals and to its VM's history, once per task.
  void credit(const Answer& answer);

  // A VM or entry the job was asked for and never handed to a servant (it could not be loaded,
  // has no set, its VM could not be made): a failed VM of the job, counted by finish().
  void count_skipped() { ++skipped_vm_; }

  // Once the servants have ended: logs the count of VMs that succeeded out of `total` and the
  // skipped ones, hands the totals to the activity and the histories to the job's result
  // ("fusioncompute"). True when every VM succeeded and none was skipped.
  bool finish(Job& job, Job_Activity& act, const char* action, int total);

private:
  // The alert of a VM whose servant failed (see read_answer).
  void alert_failed_vm(const JSON_RPC_Object_var& resp, Job& job, const char* action,
                       const std::string& reason, bool alert_when_canceled) const;

protected:

  VM_Histories histories_;
  std::atomic<std::uint64_t> storaged_size_{0};
  std::atomic<std::uint64_t> source_size_{0};
  std::atomic<std::uint64_t> set_size_{0};
  std::atomic<int> succeeded_vm_{0};
  std::atomic<int> skipped_vm_{0};
  // The VM of each servant task: results are credited to it, not to what they name.
  Servant_Task_Book tasks_;
};

} // namespace fusioncompute
