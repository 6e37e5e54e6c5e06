// The restore job's VRM login and its servants' results.
#include "backup/fusioncompute/agent/job/restore_executor.h"

#include "backup/fusioncompute/agent/job/job_vrm_login.h"

#include <ace/Log_Msg.h>

namespace fusioncompute {

bool Restore_Executor::login_vcenter()
{
  return login_job_vrm(def_.host_id(), "Failed to get vrm info of %s.\n", vrm_info_, vcenter_);
}

Task_Base::Error Restore_Executor::handle_vm_result(JSON_RPC_Object_var resp)
{
  Answer answer;
  const Task_Base::Error code = read_answer(resp, job_, "restore", answer);
  if (code != Task_Base::CODE_SUCCESS)
    return code;
  // A restore servant that sees the stop cleans up (a created VM is deleted) and may still
  // answer 0: after a stop no answer counts as a restored VM.
  if (is_canceled()) {
    ACE_ERROR((LM_ERROR, "The restore of VM %s ended after the job was canceled; it counts as "
               "failed.\n", answer.vm_key.c_str()));
    return Task_Base::CODE_FAILED;
  }
  credit(answer);
  // Finished: from now on the VM is the user's, whatever becomes of the rest of the job.
  const auto made = created_by_task_.find(answer.task_id);
  if (made != created_by_task_.end() && made->second.journal != nullptr &&
      !made->second.journal->done(Run_Journal::CREATED_VM, made->second.uri))
    ACE_ERROR((LM_ERROR, "Failed to record that the VM %s is restored; the job tries again at its "
               "end.\n", made->second.uri.c_str()));
  return Task_Base::CODE_SUCCESS;
}

} // namespace fusioncompute
