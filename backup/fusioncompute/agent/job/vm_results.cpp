/*
 * Reads servants' answers, raises alerts for failed VMs and adds up the successful ones for a
 * backup or restore job. A result handler calls read_answer for each response, credit for each
 * CODE_SUCCESS, and finish once after all servants have ended. The task book ties each answer to
 * the VM of its task, so credit counts each task at most once, and finish compares the successes
 * with the VMs asked for.
 */
#include "backup/fusioncompute/agent/job/vm_results.h"

#include "backup/fusioncompute/agent/job/servant_result.h"
#include "backup/json_spirit/json_extract.h"
#include "platform/job/error_id_code.h"
#include "platform/job/send_alert_from_result.h"
#include "platform/job/write_job_alert.h"

#include <ace/Log_Msg.h>

#include <ctime>
#include <exception>
#include <utility>

namespace fusioncompute {

Task_Base::Error VM_Results::read_answer(JSON_RPC_Object_var resp, Job& job, const char* action,
                                         Answer& answer, bool alert_when_canceled) const
{
  json_spirit::Object result;
  std::string why;
  // A response that fails the basic checks still gets an alert naming its task's VM when its id
  // names a task of the job.
  if (!get_servant_result(resp, result, &why)) {
    alert_failed_vm(resp, job, action, why, alert_when_canceled);
    return Task_Base::CODE_FAILED;
  }
  // The alerts carried in the result are sent first. Their count decides below whether a code 1
  // failure needs one more alert.
  const int alerts = send_alert_from_result(&job, result);

  std::string vm_uuid;
  try {
    // get_servant_result let only the three task results through.
    std::int64_t code = 0;
    json_spirit::extract_or_throw(result)("code", code, true);
    // Only code 1 can add an alert here; code 2 returns below without one.
    if (code == Task_Base::CODE_FAILED && alerts == 0) {
      const std::string error = servant_result_error(result);
      alert_failed_vm(resp, job, action,
                      !error.empty() ? error
                                     : "its servant reported the failure without a reason; "
                                       "the servant's lines in the job's log tell more",
                      alert_when_canceled);
    }
    if (code != Task_Base::CODE_SUCCESS)
      return static_cast<Task_Base::Error>(code);
    // A success must carry all four keys. A missing key throws into the catch below, and the VM
    // counts as failed.
    json_spirit::extract_or_throw(result)
      ("storaged_size", answer.storaged_size, true)
      ("source_size", answer.source_size, true)
      ("set_size", answer.set_size, true)
      ("vm_uuid", vm_uuid, true);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Unrecognized FusionCompute VM %s response: %s.\n", action, e.what()));
    alert_failed_vm(resp, job, action,
                    std::string("its servant's answer does not read: ") + e.what(),
                    alert_when_canceled);
    return Task_Base::CODE_FAILED;
  }

  // The VM is the one of the task that ran; an answer for another VM is no success of it.
  if (!tasks_.find(*resp, answer.task_id, answer.vm_key)) {
    ACE_ERROR((LM_ERROR, "Unrecognized FusionCompute VM %s response: it answers no task of "
               "this job.\n", action));
    return Task_Base::CODE_FAILED;
  }
  // Example: if a task was added for VM key k1 and its answer says "vm_uuid": "k2", the answer
  // fails with an alert, even when k2 is another VM of the job.
  if (vm_uuid != answer.vm_key) {
    ACE_ERROR((LM_ERROR, "Unrecognized FusionCompute VM %s response: the task of VM %s "
               "answered for VM '%s'.\n", action, answer.vm_key.c_str(), vm_uuid.c_str()));
    alert_failed_vm(resp, job, action, "its servant answered for VM '" + vm_uuid + "'",
                    alert_when_canceled);
    return Task_Base::CODE_FAILED;
  }
  return Task_Base::CODE_SUCCESS;
}

void VM_Results::alert_failed_vm(const JSON_RPC_Object_var& resp, Job& job, const char* action,
                                 const std::string& reason, bool alert_when_canceled) const
{
  // A canceled job's servants fail because they were stopped: that is no failure to report.
  if (!alert_when_canceled &&
      (job.state() == JOB_STATE_CANCELING || job.state() == JOB_STATE_CANCELED))
    return;
  int task_id = 0;
  std::string vm_key;
  if (resp.null() || !tasks_.find(*resp, task_id, vm_key))
    return;  // no VM of this job to name; logged already
  VM_History h;
  // The alert names the VM by the name in its history when it has one, and by its key otherwise.
  const std::string name = histories_.find(vm_key, h) && !h.vm_name.empty() ? h.vm_name : vm_key;
  // Any action other than "backup" gets the restore failure code.
  const bool backup = std::string(action) == "backup";
  write_job_alert(&job, 7,
                  backup ? AGENT_FUSIONCOMPUTE_CODE_VM_BACKUP_FAILED
                         : AGENT_FUSIONCOMPUTE_CODE_VM_RESTORE_FAILED,
                  0, job_alert_params(name, reason), 1);
}

void VM_Results::credit(const Answer& answer)
{
  if (!tasks_.mark_succeeded(answer.task_id))
    return;  // counted once already

  storaged_size_ += answer.storaged_size;
  source_size_ += answer.source_size;
  set_size_ += answer.set_size;
  // One timestamp, taken once, becomes the end time in the VM's history.
  const std::time_t now = std::time(nullptr);
  histories_.update(answer.vm_key, [&](VM_History& h) {
    h.set_size = answer.set_size;
    h.source_size = answer.source_size;
    h.storaged_size = answer.storaged_size;
    h.succeeded = true;
    h.end_time = now;
  });
  ++succeeded_vm_;
}

bool VM_Results::finish(Job& job, Job_Activity& act, const char* action, int total)
{
  // What was skipped was asked for too: it fails the job like a VM whose servant failed.
  const int skipped = skipped_vm_.load();
  total += skipped;
  if (skipped > 0)
    ACE_ERROR((LM_ERROR, "FusionCompute VM %s: %d VM(s) of the job skipped, counted as failed.\n",
               action, skipped));
  ACE_DEBUG((LM_INFO, "FusionCompute VM %s result (succeeded/total): %d/%d.\n", action,
             succeeded_vm_.load(), total));
  act.set_storage_size = storaged_size_;
  act.set_size = set_size_;
  act.size = source_size_;
  json_spirit::Array histories;
  histories_.dump(histories);
  // The dumped histories become the job's result under "fusioncompute".
  job.set_result("fusioncompute", json_spirit::Value(std::move(histories)));
  return skipped == 0 && succeeded_vm_ == total;
}

} // namespace fusioncompute
