#include "backup/fusioncompute/agent/job/vm_results.h"

#include "backup/fusioncompute/agent/job/servant_result.h"
#include "backup/json_spirit/json_extract.h"
#include "platform/job/send_alert_from_result.h"

#include <ace/Log_Msg.h>

#include <ctime>
#include <exception>
#include <utility>

namespace fusioncompute {

Task_Base::Error VM_Results::read_answer(JSON_RPC_Object_var resp, Job& job, const char* action,
                                         Answer& answer) const
{
  json_spirit::Object result;
  if (!get_servant_result(resp, result))
    return Task_Base::CODE_FAILED;
  send_alert_from_result(&job, result);

  std::string vm_uuid;
  try {
    // get_servant_result let only the three task results through.
    std::int64_t code = 0;
    json_spirit::extract_or_throw(result)("code", code, true);
    if (code != Task_Base::CODE_SUCCESS)
      return static_cast<Task_Base::Error>(code);
    json_spirit::extract_or_throw(result)
      ("storaged_size", answer.storaged_size, true)
      ("source_size", answer.source_size, true)
      ("set_size", answer.set_size, true)
      ("vm_uuid", vm_uuid, true);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Unrecognized FusionCompute VM %s response: %s.\n", action, e.what()));
    return Task_Base::CODE_FAILED;
  }

  // The VM is the one of the task that ran; an answer for another VM is no success of it.
  if (!tasks_.find(*resp, answer.task_id, answer.vm_key)) {
    ACE_ERROR((LM_ERROR, "Unrecognized FusionCompute VM %s response: it answers no task of "
               "this job.\n", action));
    return Task_Base::CODE_FAILED;
  }
  if (vm_uuid != answer.vm_key) {
    ACE_ERROR((LM_ERROR, "Unrecognized FusionCompute VM %s response: the task of VM %s "
               "answered for VM '%s'.\n", action, answer.vm_key.c_str(), vm_uuid.c_str()));
    return Task_Base::CODE_FAILED;
  }
  return Task_Base::CODE_SUCCESS;
}

void VM_Results::credit(const Answer& answer)
{
  if (!tasks_.mark_succeeded(answer.task_id))
    return;  // counted once already

  storaged_size_ += answer.storaged_size;
  source_size_ += answer.source_size;
  set_size_ += answer.set_size;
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
  job.set_result("fusioncompute", json_spirit::Value(std::move(histories)));
  return skipped == 0 && succeeded_vm_ == total;
}

} // namespace fusioncompute
