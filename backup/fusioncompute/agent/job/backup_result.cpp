// The backup job's VRM login and its servants' results.
#include "backup/fusioncompute/agent/job/backup_executor.h"

#include "backup/fusioncompute/agent/common/get_vrm_info.h"
#include "backup/fusioncompute/agent/job/servant_result.h"
#include "backup/json_spirit/json_extract.h"
#include "platform/job/send_alert_from_result.h"

#include <ace/Log_Msg.h>

#include <cstdint>
#include <ctime>
#include <exception>
#include <string>

namespace fusioncompute {

bool Backup_Executor::login_vcenter()
{
  if (vcenter_.logged_in())
    return true;
  if (!get_vrm_info(def_.host_id(), vrm_info_)) {
    ACE_ERROR((LM_ERROR, "Failed to get vrm info of %s\n", def_.host_id().c_str()));
    return false;
  }
  std::string message;
  if (vcenter_.login(vrm_info_, &message) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to login VRM: %s\n", message.c_str()));
    return false;
  }
  return true;
}

Task_Base::Error Backup_Executor::handle_vm_result(JSON_RPC_Object_var resp)
{
  json_spirit::Object result;
  if (!get_servant_result(resp, result))
    return Task_Base::CODE_FAILED;
  send_alert_from_result(&job_, result);

  std::uint64_t storaged_size = 0;
  std::uint64_t source_size = 0;
  std::uint64_t set_size = 0;
  std::string vm_uuid;
  try {
    // get_servant_result let only the three task results through.
    std::int64_t code = 0;
    json_spirit::extract_or_throw(result)("code", code, true);
    if (code != Task_Base::CODE_SUCCESS)
      return static_cast<Task_Base::Error>(code);
    json_spirit::extract_or_throw(result)
      ("storaged_size", storaged_size, true)
      ("source_size", source_size, true)
      ("set_size", set_size, true)
      ("vm_uuid", vm_uuid, true);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Unrecognized FusionCompute VM backup response: %s.\n", e.what()));
    return Task_Base::CODE_FAILED;
  }

  // The VM is the one of the task that ran; an answer for another VM is no success of it.
  int task_id = 0;
  std::string vm_key;
  if (!tasks_.find(*resp, task_id, vm_key)) {
    ACE_ERROR((LM_ERROR, "Unrecognized FusionCompute VM backup response: it answers no task of "
               "this job.\n"));
    return Task_Base::CODE_FAILED;
  }
  if (vm_uuid != vm_key) {
    ACE_ERROR((LM_ERROR, "Unrecognized FusionCompute VM backup response: the task of VM %s "
               "answered for VM '%s'.\n", vm_key.c_str(), vm_uuid.c_str()));
    return Task_Base::CODE_FAILED;
  }
  if (!tasks_.mark_succeeded(task_id))
    return Task_Base::CODE_SUCCESS;  // counted once already

  storaged_size_ += storaged_size;
  source_size_ += source_size;
  set_size_ += set_size;
  const std::time_t now = std::time(nullptr);
  histories_.update(vm_key, [&](VM_History& h) {
    h.set_size = set_size;
    h.source_size = source_size;
    h.storaged_size = storaged_size;
    h.succeeded = true;
    h.end_time = now;
  });
  ++succeeded_vm_;
  return Task_Base::CODE_SUCCESS;
}

} // namespace fusioncompute
