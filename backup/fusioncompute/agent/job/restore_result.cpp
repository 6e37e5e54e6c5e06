// The restore job's VRM login and its servants' results.
#include "backup/fusioncompute/agent/job/restore_executor.h"

#include "backup/fusioncompute/agent/job/job_vrm_login.h"
#include "backup/fusioncompute/agent/job/servant_result.h"

#include <ace/Log_Msg.h>

namespace fusioncompute {

bool Restore_Executor::login_vcenter()
{
  return login_job_vrm(def_.host_id(), "Failed to get vrm info of %s.\n", vrm_info_, vcenter_);
}

void Restore_Executor::note_deleted_vm(const JSON_RPC_Object_var& resp)
{
  if (resp.null() || resp->type != JSON_RPC_Object::TYPE_RESPONSE ||
      resp->result.type() != json_spirit::obj_type)
    return;
  const json_spirit::String_type* const uri =
      json_spirit::object_get_str(resp->result.get_obj(), "deleted_vm_uri");
  int task_id = 0;
  std::string vm_key;
  if (uri == nullptr || !tasks_.find(*resp, task_id, vm_key))
    return;
  // Only the VM made for the task that answers.
  const auto made = created_by_task_.find(task_id);
  if (made == created_by_task_.end() || made->second.uri != *uri)
    return;
  std::lock_guard<std::mutex> guard(deleted_lock_);
  deleted_by_servant_.insert(*uri);
}

bool Restore_Executor::deleted_by_servant(const std::string& vm_uri) const
{
  std::lock_guard<std::mutex> guard(deleted_lock_);
  return deleted_by_servant_.count(vm_uri) != 0;
}

std::string Restore_Executor::target_of(int task_id, const std::string& vm_key) const
{
  const auto t = target_by_task_.find(task_id);
  return t == target_by_task_.end() ? vm_key : t->second;
}

bool Restore_Executor::note_partly_written(JSON_RPC_Object_var& resp) const
{
  if (resp.null())
    return false;
  // Either the servant said it had begun to write, or it ran and ended without an answer (killed,
  // crashed, or ended after a stop): then nobody knows how far it wrote.
  bool written_for_sure = false;
  bool written_whole = false;
  if (resp->type == JSON_RPC_Object::TYPE_RESPONSE && resp->result.type() == json_spirit::obj_type) {
    const json_spirit::Object& result = resp->result.get_obj();
    const json_spirit::Value* const written = json_spirit::object_get_value(result, "disks_written");
    // The restore wrote every disk, and fails for what it found after (a VM started meanwhile).
    const json_spirit::Value* const whole = json_spirit::object_get_value(result, "all_disks_written");
    written_whole = whole != nullptr && whole->type() == json_spirit::bool_type && whole->get_bool();
    const json_spirit::Value* const code = json_spirit::object_get_value(result, "code");
    if (written == nullptr || written->type() != json_spirit::bool_type || !written->get_bool() ||
        code == nullptr || code->type() != json_spirit::int_type ||
        code->get_int64() != Task_Base::CODE_FAILED)
      return false;
    written_for_sure = true;
  } else if (resp->type == JSON_RPC_Object::TYPE_RESPONSE_ERROR) {
    // The servant layer names the process in its error once the servant started.
    if (resp->data.type() != json_spirit::obj_type ||
        json_spirit::object_get_value(resp->data.get_obj(), "pid") == nullptr)
      return false;
  } else {
    return false;
  }
  int task_id = 0;
  std::string vm_key;
  if (!tasks_.find(*resp, task_id, vm_key))
    return false;
  const auto over = overwritten_by_task_.find(task_id);
  if (over == overwritten_by_task_.end())
    return false;  // only a VM that existed before the restore
  const Overwritten_VM& o = over->second;
  const std::string what = written_whole      ? "the VM's disks were written"
                           : written_for_sure ? "the VM's disks were partly written"
                                              : "the VM's disks may have been partly written (its "
                                                "servant ended without an answer)";
  const std::string note =
      o.snapshot_uri.empty()
          ? what + ", and no snapshot was taken before the restore (\"snapshot_before_overwrite\" "
                   "is off)"
          : what + "; the snapshot '" + o.snapshot_name + "' (" + o.snapshot_uri +
                ") taken before the restore holds the VM as it was: revert the VM to it to bring it "
                "back";
  if (written_for_sure) {
    ACE_ERROR((LM_ERROR, "The restore of VM %s failed after it wrote its target's disks: "
               "%s.\n", target_of(task_id, vm_key).c_str(), note.c_str()));
    json_spirit::Object& result = resp->result.get_obj();
    const std::string error = servant_result_error(result);
    result["error"] = join_reasons(error, note);
    return true;
  }
  ACE_ERROR((LM_ERROR, "The restore of VM %s ended without its servant's answer: %s.\n",
             target_of(task_id, vm_key).c_str(), note.c_str()));
  resp->errmsg = join_reasons(resp->errmsg, note);
  return true;
}

Task_Base::Error Restore_Executor::handle_vm_result(JSON_RPC_Object_var resp)
{
  // Before read_answer takes the result: a servant whose restore failed has deleted the VM made
  // for it, and says so; one that failed over an existing VM may have written part of it. That
  // VM is alerted even when a cancel stopped its servant: the job's summary must name the
  // snapshot to revert it to.
  note_deleted_vm(resp);
  const bool partly_written = note_partly_written(resp);
  note_shared_disks(resp);
  Answer answer;
  const Task_Base::Error code = read_answer(resp, job_, "restore", answer, partly_written);
  if (code != Task_Base::CODE_SUCCESS)
    return code;
  // A restore servant that sees the stop cleans up (a created VM is deleted) and may still
  // answer 0: after a stop no answer counts as a restored VM.
  if (is_canceled()) {
    ACE_ERROR((LM_ERROR, "The restore of VM %s ended after the job was canceled; it counts as "
               "failed.\n", target_of(answer.task_id, answer.vm_key).c_str()));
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
