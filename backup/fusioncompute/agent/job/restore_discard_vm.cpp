// Deleting a VM that this run made and that holds no restored VM. Only the run that made a VM
// deletes it: once that run is gone, the VM may be in the user's hands, and no later run
// touches it (docs/backup_servant.md, "What a later run removes").
//
//   the VM at the address checked (the one made, not restored to its end) -> resources that
//   killed servants left on its volumes released (records on it that do not read keep the VM
//   and its record) -> DELETE -> task followed to its end -> refused (a killed client's disk
//   still held): pauses of 1, 2, 4 ... 30 s within the job's waiting budget; "not found" counts
//   as deleted
#include "backup/fusioncompute/agent/job/restore_executor.h"

#include "backup/fusioncompute/agent/common/restful_error.h"
#include "backup/fusioncompute/agent/common/restored_mark.h"
#include "backup/fusioncompute/agent/common/vrm.h"
#include "backup/fusioncompute/agent/common/vrm_task.h"
#include "backup/fusioncompute/agent/common/vm_lookup.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/fusioncompute/agent/resource/left_runs.h"
#include "backup/fusioncompute/agent/resource/vm_request.h"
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

bool Restore_Executor::delete_own_vm(const std::string& vm_uri, const std::string& vm_uuid,
                                     std::string& why, bool* unknown)
{
  why.clear();
  if (unknown != nullptr)
    *unknown = false;
  QORV_CHECK_NULL(cleanup_param_, false);
  const std::shared_ptr<Vrm> vrm = vcenter_.vrm().lock();
  if (vrm == nullptr || !check_vrm_uri(vm_uri)) {
    why = "no VRM session or no VM address";
    return false;
  }
  // Deleted only after a look that answered with the VM made and no "restored" mark: a look
  // that fails proves neither, and a finished VM must never go.
  FusionCompute_VM vm;
  std::string looked;
  const VM_Lookup found = look_up_vm(vcenter_, vm_uri, vm, looked);
  if (found == VM_Lookup::gone) {
    ACE_DEBUG((LM_INFO, "The VM %s that this restore made is gone already.\n", vm_uri.c_str()));
    return true;
  }
  // A look that fails keeps the VM: it says why and that the user may delete it.
  const auto kept_in_doubt = [&](const std::string& reason) {
    why = reason;
    if (unknown != nullptr)
      *unknown = true;
    ACE_ERROR((LM_ERROR, "The VM %s that this restore made is kept: %s. Delete it by hand if its "
               "restore did not finish.\n", vm_uri.c_str(), why.c_str()));
    return false;
  };
  if (found == VM_Lookup::failed)
    return kept_in_doubt("it could not be looked up (" + looked + "), so it is not known to be "
                         "still the VM made and not restored");
  // Only the VM VRM made for this run goes, and never one a restore finished.
  if (!vm_uuid.empty() && vm.uuid() != vm_uuid) {
    why = "the address now holds the VM " + vm.name() + "(" + vm.uuid() + "), not the one made";
    ACE_ERROR((LM_WARNING, "The VM at %s is %s(%s), not the VM %s that this restore made: it is "
               "left alone.\n", vm_uri.c_str(), vm.name().c_str(), vm.uuid().c_str(),
               vm_uuid.c_str()));
    return false;
  }
  std::string unread;
  const Restored_Mark mark = look_up_restored_mark(vm.uuid(), unread);
  if (mark == Restored_Mark::marked) {
    ACE_DEBUG((LM_INFO, "The VM %s(%s) was restored to its end: it is left as it is.\n",
               vm.name().c_str(), vm_uri.c_str()));
    return true;
  }
  if (mark == Restored_Mark::unknown)
    return kept_in_doubt("its \"restored\" mark could not be read (" + unread + "), so it is not "
                         "known to be not restored");
  // A servant killed while it wrote into the VM left backup resources on its volumes, which VRM
  // would keep once the VM is gone: they are released first.
  Left_Run_Cleaner cleaner(*cleanup_param_, vcenter_, vm.uuid(),
                           Left_Run_Cleaner::Scope::run_things, [this] { return is_canceled(); });
  std::string unread_records;
  const std::size_t left = cleaner.settle_left_runs(&unread_records);
  // A record that does not read may list a resource VRM would keep for ever once the VM is gone.
  if (!unread_records.empty())
    return kept_in_doubt("the run records on it could not all be read (" + unread_records +
                         "), so what a killed servant made on it may not be released");
  if (left != 0) {
    why = "what a killed servant made on it could not all be released";
    ACE_ERROR((LM_ERROR, "Failed to delete the VM %s that this restore made: %s. It stays; delete "
               "it by hand.\n", vm_uri.c_str(), why.c_str()));
    return false;
  }
  const unsigned long long budget = cleanup_param_->retry_.max_waiting_timeout;
  Exponential_Backoff_Iterator pause(1, UINT_MAX, DELETE_MAX_PAUSE, false);
  for (;;) {
    json_spirit::Value rsp;
    int status = 0;
    Vrm_Task task;
    if (!vrm->del(vm_uri.c_str(), nullptr, &rsp, &status)) {
      if (status == HTTP_STATUS_NOT_FOUND) {
        why.clear();
        return true;  // gone meanwhile
      }
      why = refusal_text(status, rsp);
    } else if (rsp.type() != json_spirit::obj_type || !(task << rsp.get_obj())) {
      why = "VRM's answer names no task";
    } else if (!vrm->wait_task(task, nullptr, static_cast<time_t>(budget)) || !task.success) {
      // Followed to its end even in a cancelled job: only the pauses between tries give way.
      why = "its deletion task did not succeed";
    } else {
      ACE_DEBUG((LM_INFO, "Deleted the VM %s that this restore made.\n", vm_uri.c_str()));
      why.clear();
      return true;
    }
    // A cancelled job tries each deletion once.
    if (pause.cumulation() + *pause > budget || is_canceled()) {
      ACE_ERROR((LM_ERROR, "Failed to delete the VM %s that this restore made: %s. It stays; "
                 "delete it by hand.\n", vm_uri.c_str(), why.c_str()));
      return false;
    }
    ACE_ERROR((LM_WARNING, "VRM did not delete the VM %s that this restore made (%s); trying again "
               "in %u s.\n", vm_uri.c_str(), why.c_str(), *pause));
    if (!qorv::sleep_unless(ACE_Time_Value(*pause), [this] { return is_canceled(); })) {
      ACE_ERROR((LM_ERROR, "Stopped deleting the VM %s that this restore made: the job is being "
                 "cancelled. It stays; delete it by hand.\n", vm_uri.c_str()));
      why += "; the job was cancelled while it tried again";
      return false;
    }
    ++pause;
  }
}

bool Restore_Executor::discard_created_vm(const std::string& vm_uri, Run_Journal* journal,
                                          std::string* left)
{
  std::string uuid;
  if (journal != nullptr) {
    bool recorded = false;
    for (const Run_Journal::Entry& e : journal->outstanding())
      if (e.kind == Run_Journal::CREATED_VM && e.value == vm_uri) {
        recorded = true;
        uuid = e.extra.substr(0, e.extra.find('|'));
      }
    if (!recorded)
      return true;  // finished (the user's) or settled already
  }
  // Its servant deleted it when its restore failed: a look now would only find it gone, or
  // fail and keep in the record a VM that is no more.
  if (deleted_by_servant(vm_uri)) {
    ACE_DEBUG((LM_INFO, "The VM %s that this restore made was deleted by its restore servant.\n",
               vm_uri.c_str()));
    if (journal != nullptr)
      journal->done(Run_Journal::CREATED_VM, vm_uri);
    return true;
  }
  std::string why;
  bool unknown = false;
  if (!delete_own_vm(vm_uri, uuid, why, &unknown)) {
    if (left != nullptr)
      *left = unknown ? "the VM made at " + vm_uri + " is kept: " + why +
                            "; delete it by hand if its restore did not finish"
                      : "the VM made at " + vm_uri + " could not be deleted (" + why +
                            "): delete it by hand";
    return false;
  }
  if (journal != nullptr)
    journal->done(Run_Journal::CREATED_VM, vm_uri);
  return true;
}

void Restore_Executor::discard_unnamed_vm(const VM_Request& request, std::string& left)
{
  // VRM may have made the VM all the same: only the VM proven to be what this request asked for
  // is taken for it; any other VM of the name may be the user's.
  left.clear();
  const VM_Request_Match m = match_vm_request(vcenter_, request);
  if (m.result == VM_Request_Match::unknown) {
    ACE_ERROR((LM_ERROR, "Cannot tell whether VRM made VM[%s] without answering (%s); its record "
               "stays so that a later restore of the VM looks again.\n", request.name.c_str(),
               m.why.c_str()));
    return;
  }
  if (m.result == VM_Request_Match::none) {
    ACE_ERROR((LM_WARNING, "VRM has no new VM named '%s' after a request whose answer was lost; "
               "its record stays so that a later restore of the VM looks again.\n",
               request.name.c_str()));
    return;
  }
  ACE_ERROR((LM_WARNING, "VRM made VM[%s] at %s without its answer reaching this job; it is "
             "deleted again.\n", request.name.c_str(), m.uri.c_str()));
  const bool recorded =
      vm_journal_ != nullptr &&
      vm_journal_->add(Run_Journal::CREATED_VM, m.uri,
                       Left_Run_Cleaner::created_vm_extra(m.uuid, request.name));
  if (!recorded) {
    left = "the VM VRM made at " + m.uri + " cannot be recorded, so it is not deleted: delete it "
           "by hand";
    return;
  }
  if (discard_created_vm(m.uri, vm_journal_, &left))
    vm_journal_->done(Run_Journal::VM_REQUEST, request.name);
}

} // namespace fusioncompute
