// Deleting a VM that this run made and that holds no restored VM. Only the run that made a VM
// deletes it: once that run is gone, the VM may be in the user's hands, and no later run
// touches it (docs/backup_servant.md, "What a later run removes").
//
//   resources that killed servants left on its volumes released -> DELETE -> task followed to its end -> refused (a killed client's disk still held): pauses
//   of 1, 2, 4 ... 30 s within the job's waiting budget; "not found" counts as deleted
#include "backup/fusioncompute/agent/job/restore_executor.h"

#include "backup/fusioncompute/agent/common/restful_error.h"
#include "backup/fusioncompute/agent/common/vms_named.h"
#include "backup/fusioncompute/agent/common/vrm.h"
#include "backup/fusioncompute/agent/common/vrm_task.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/fusioncompute/agent/resource/left_runs.h"
#include "backup/qorv/check_macros.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/exponential_backoff_iterator.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <climits>

namespace fusioncompute {

namespace {

constexpr int HTTP_STATUS_NOT_FOUND = 404;
constexpr unsigned int DELETE_MAX_PAUSE = 30;  // seconds between tries to delete a VM

} // namespace

bool Restore_Executor::delete_own_vm(const std::string& vm_uri)
{
  QORV_CHECK_NULL(cleanup_param_, false);
  const std::shared_ptr<Vrm> vrm = vcenter_.vrm().lock();
  if (vrm == nullptr || !check_vrm_uri(vm_uri))
    return false;
  // A servant killed while it wrote into the VM left backup resources on its volumes, which VRM
  // would keep once the VM is gone: they are released first.
  FusionCompute_VM vm;
  if (vcenter_.get_vm(vm_uri, vm) && !vm.uuid().empty()) {
    Left_Run_Cleaner cleaner(*cleanup_param_, vcenter_, vm.uuid(),
                             Left_Run_Cleaner::Scope::run_things, [this] { return is_canceled(); });
    if (cleaner.settle_left_runs() != 0) {
      ACE_ERROR((LM_ERROR, "Failed to delete the VM %s that this restore made: what a killed servant "
                 "made on it could not all be released. It stays; delete it by hand.\n",
                 vm_uri.c_str()));
      return false;
    }
  }
  const unsigned long long budget = cleanup_param_->retry_.max_waiting_timeout;
  Exponential_Backoff_Iterator pause(1, UINT_MAX, DELETE_MAX_PAUSE, false);
  for (;;) {
    std::string reason;
    json_spirit::Value rsp;
    int status = 0;
    Vrm_Task task;
    if (!vrm->del(vm_uri.c_str(), nullptr, &rsp, &status)) {
      if (status == HTTP_STATUS_NOT_FOUND)
        return true;  // gone meanwhile
      reason = refusal_text(status, rsp);
    } else if (rsp.type() != json_spirit::obj_type || !(task << rsp.get_obj())) {
      reason = "VRM's answer names no task";
    } else if (!vrm->wait_task(task, nullptr, static_cast<time_t>(budget)) || !task.success) {
      // Followed to its end even in a cancelled job: only the pauses between tries give way.
      reason = "its deletion task did not succeed";
    } else {
      ACE_DEBUG((LM_INFO, "Deleted the VM %s that this restore made.\n", vm_uri.c_str()));
      return true;
    }
    // A cancelled job tries each deletion once.
    if (pause.cumulation() + *pause > budget || is_canceled()) {
      ACE_ERROR((LM_ERROR, "Failed to delete the VM %s that this restore made: %s. It stays; "
                 "delete it by hand.\n", vm_uri.c_str(), reason.c_str()));
      return false;
    }
    ACE_ERROR((LM_WARNING, "VRM did not delete the VM %s that this restore made (%s); trying again "
               "in %u s.\n", vm_uri.c_str(), reason.c_str(), *pause));
    if (!qorv::sleep_unless(ACE_Time_Value(*pause), [this] { return is_canceled(); })) {
      ACE_ERROR((LM_ERROR, "Stopped deleting the VM %s that this restore made: the job is being "
                 "cancelled. It stays; delete it by hand.\n", vm_uri.c_str()));
      return false;
    }
    ++pause;
  }
}

bool Restore_Executor::discard_created_vm(const std::string& vm_uri, Run_Journal* journal)
{
  if (journal != nullptr) {
    bool recorded = false;
    for (const Run_Journal::Entry& e : journal->outstanding())
      recorded = recorded || (e.kind == Run_Journal::CREATED_VM && e.value == vm_uri);
    if (!recorded)
      return true;  // finished (the user's) or settled already
  }
  if (!delete_own_vm(vm_uri))
    return false;
  if (journal != nullptr)
    journal->done(Run_Journal::CREATED_VM, vm_uri);
  return true;
}

void Restore_Executor::discard_unnamed_vm(const std::string& vms_uri, const std::string& name,
                                          const std::vector<std::string>& before)
{
  // VRM may have made the VM all the same: it is the VM of that name that was not there before.
  std::vector<std::string> now;
  if (!find_vms_named(vcenter_, vms_uri, name, now)) {
    ACE_ERROR((LM_ERROR, "Cannot tell whether VRM made VM[%s] without answering; its record stays "
               "so that a later restore of the VM looks again.\n", name.c_str()));
    return;
  }
  bool all = true;
  bool any = false;
  for (const std::string& uri : now) {
    if (std::find(before.begin(), before.end(), uri) != before.end())
      continue;
    any = true;
    ACE_ERROR((LM_WARNING, "VRM made VM[%s] at %s without its answer reaching this job; it is "
               "deleted again.\n", name.c_str(), uri.c_str()));
    const bool recorded =
        vm_journal_ != nullptr &&
        vm_journal_->add(Run_Journal::CREATED_VM, uri, Left_Run_Cleaner::created_vm_extra("", name));
    all = discard_created_vm(uri, recorded ? vm_journal_ : nullptr) && recorded && all;
  }
  if (!any)
    ACE_ERROR((LM_WARNING, "VRM has no new VM named '%s' after a request whose answer was lost; "
               "its record stays so that a later restore of the VM looks again.\n", name.c_str()));
  else if (all && vm_journal_ != nullptr)
    vm_journal_->done(Run_Journal::VM_REQUEST, name);
}

} // namespace fusioncompute
