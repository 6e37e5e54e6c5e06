// The backup job's VRM login and its servants' results.
#include "backup/fusioncompute/agent/job/backup_executor.h"

#include "backup/fusioncompute/agent/job/job_vrm_login.h"

namespace fusioncompute {

bool Backup_Executor::login_vcenter()
{
  return login_job_vrm(def_.host_id(), "Failed to get vrm info of %s\n", vrm_info_, vcenter_);
}

Task_Base::Error Backup_Executor::handle_vm_result(JSON_RPC_Object_var resp)
{
  Answer answer;
  const Task_Base::Error code = read_answer(resp, job_, "backup", answer);
  if (code == Task_Base::CODE_SUCCESS)
    credit(answer);
  return code;
}

} // namespace fusioncompute
