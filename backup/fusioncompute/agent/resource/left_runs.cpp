#include "backup/fusioncompute/agent/resource/left_runs.h"

#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "backup/fusioncompute/agent/common/restful_error.h"
#include "backup/fusioncompute/agent/common/restored_mark.h"
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/fusioncompute/agent/resource/fusioncompute_resource.h"
#include "platform/catalog/catalog_operator.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/exponential_backoff_iterator.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <climits>

namespace fusioncompute {

namespace {

constexpr int HTTP_STATUS_NOT_FOUND = 404;
constexpr unsigned int DELETE_MAX_PAUSE = 30;  // seconds between tries to delete a VM

// VRM's reason for a refusal, for the log.
std::string refusal_text(int status, const json_spirit::Value& body)
{
  RESTful_Error err;
  if (body.type() == json_spirit::obj_type && (err << body))
    return err.code + ": " + err.des;
  if (status == 0)
    return "no answer";
  return "HTTP status " + std::to_string(status);
}

} // namespace

bool Left_Run_Cleaner::load_sets_i()
{
  if (sets_loaded_)
    return true;
  RESTful_Catalog_Operator op(param.backupd_host_, param.backupd_port_, param.backupd_ssl_,
                              param.access_key_, -1, param.max_seconds_retry_);
  json_spirit::Object q;
  q["vm_uuid"] = vm_uuid;
  json_spirit::Value body;
  if (!op.get_view("fusioncompute", "catalogs", q, body) ||
      body.type() != json_spirit::array_type) {
    ACE_ERROR((LM_ERROR, "Failed to read the backup sets of VM %s: what earlier runs left stays for now.\n",
               vm_uuid.c_str()));
    return false;
  }
  for (const json_spirit::Value& v : body.get_array()) {
    FusionCompute_Backup_Set s;
    if (v.type() != json_spirit::obj_type || !load_backup_set(v.get_obj(), s)) {
      ACE_ERROR((LM_ERROR, "A backup set of VM %s does not load: what earlier runs left stays for now.\n",
                 vm_uuid.c_str()));
      return false;
    }
    std::string uri;
    if (!s.snapshot_urn.empty() && urn_to_uri(s.snapshot_urn, uri))
      set_snapshot_uris_.push_back(uri);
    set_uuids_.push_back(s.uuid);
  }
  sets_loaded_ = true;
  return true;
}

std::string Left_Run_Cleaner::created_vm_extra(const std::string& uuid, const std::string& name)
{
  return uuid + "|" + name;
}

bool Left_Run_Cleaner::pause_i(unsigned int seconds) const
{
  for (unsigned int slept = 0; slept < seconds; ++slept) {
    if (cancelled && cancelled())
      return false;
    qorv::sleep_seconds(1);
  }
  return !(cancelled && cancelled());
}

Left_Run_Cleaner::Outcome Left_Run_Cleaner::remove_created_vm(const std::string& uri,
                                                              const std::string& extra)
{
  const std::shared_ptr<Vrm> vrm = vcenter.vrm().lock();
  if (vrm == nullptr || !check_vrm_uri(uri))
    return Outcome::failed;
  const std::size_t bar = extra.find('|');
  const std::string made_uuid = bar == std::string::npos ? std::string() : extra.substr(0, bar);
  const std::string made_name = bar == std::string::npos ? std::string() : extra.substr(bar + 1);

  json_spirit::Value body;
  int status = 0;
  if (!vrm->get(uri.c_str(), body, false, &status)) {
    if (status == HTTP_STATUS_NOT_FOUND) {
      ACE_DEBUG((LM_INFO, "The VM %s that a restore which did not end made is gone already.\n",
                 uri.c_str()));
      return Outcome::settled;
    }
    ACE_ERROR((LM_ERROR, "Failed to look up the VM %s that a restore which did not end made (%s); "
               "its record stays for the next run.\n", uri.c_str(), refusal_text(status, body).c_str()));
    return Outcome::failed;
  }
  FusionCompute_VM vm;
  if (body.type() != json_spirit::obj_type || !(vm << body.get_obj())) {
    ACE_ERROR((LM_ERROR, "VRM's answer for the VM %s that a restore which did not end made does not "
               "read; its record stays for the next run.\n", uri.c_str()));
    return Outcome::failed;
  }
  // Whatever answers at the address now must still be the VM that was made, untouched: a VM the
  // user took over (renamed, started), a VM its restore finished, or another VM is never deleted.
  if (!vm.uuid().empty() && (made_uuid.empty() || vm.uuid() == made_uuid) &&
      is_marked_restored(vm.uuid())) {
    ACE_DEBUG((LM_INFO, "The VM %s(%s) was restored to its end: it is the user's and stays.\n",
               vm.name().c_str(), uri.c_str()));
    return Outcome::settled;
  }
  if (!made_uuid.empty() && vm.uuid() != made_uuid) {
    ACE_ERROR((LM_WARNING, "The VM at %s is %s(%s), not the VM %s that a restore made: it is left "
               "alone and its record kept.\n", uri.c_str(), vm.name().c_str(), vm.uuid().c_str(),
               made_uuid.c_str()));
    return Outcome::kept;
  }
  if (vm.name() != made_name) {
    ACE_ERROR((LM_WARNING, "The VM %s that a restore which did not end made as '%s' is now named "
               "'%s': it is left alone and its record kept.\n", uri.c_str(), made_name.c_str(),
               vm.name().c_str()));
    return Outcome::kept;
  }
  if (vm.status() != FusionCompute_VM::STOPPED) {
    ACE_ERROR((LM_WARNING, "The VM %s(%s) that a restore which did not end made is not stopped: it "
               "is left alone and its record kept.\n", vm.name().c_str(), uri.c_str()));
    return Outcome::kept;
  }
  // The restore that wrote into it may have been killed holding backup resources on its
  // volumes, which VRM would keep after the VM is gone.
  if (!vm.uuid().empty() && vm.uuid() != vm_uuid) {
    Left_Run_Cleaner inner(param, vcenter, vm.uuid(), Scope::run_things, cancelled);
    if (inner.settle_left_runs() != 0)
      return Outcome::failed;
  }

  // VRM refuses for a while to delete a VM whose disk a killed client still holds: try again
  // with pauses within the job's waiting budget.
  const unsigned long long budget = param.retry_.max_waiting_timeout;
  Exponential_Backoff_Iterator pause(1, UINT_MAX, DELETE_MAX_PAUSE, false);
  for (;;) {
    std::string reason;
    json_spirit::Value rsp;
    status = 0;
    Vrm_Task task;
    if (!vrm->del(uri.c_str(), nullptr, &rsp, &status)) {
      if (status == HTTP_STATUS_NOT_FOUND)
        return Outcome::settled;  // gone meanwhile
      reason = refusal_text(status, rsp);
    } else if (rsp.type() != json_spirit::obj_type || !(task << rsp.get_obj())) {
      reason = "VRM's answer names no task";
    } else if (!vrm->wait_task(task, nullptr, static_cast<time_t>(budget)) || !task.success) {
      // Followed to its end even in a cancelled job: only the pauses between tries give way.
      reason = "its deletion task did not succeed";
    } else {
      ACE_DEBUG((LM_INFO, "Deleted the VM %s(%s) that a restore which did not end made.\n",
                 vm.name().c_str(), uri.c_str()));
      return Outcome::settled;
    }
    if (pause.cumulation() + *pause > budget || (cancelled && cancelled())) {
      ACE_ERROR((LM_ERROR, "Failed to delete the VM %s(%s) that a restore which did not end made: "
                 "%s. Its record stays for the next run.\n", vm.name().c_str(), uri.c_str(),
                 reason.c_str()));
      return Outcome::failed;
    }
    ACE_ERROR((LM_WARNING, "VRM did not delete the VM %s(%s) that a restore which did not end made "
               "(%s); trying again in %u s.\n", vm.name().c_str(), uri.c_str(), reason.c_str(),
               *pause));
    if (!pause_i(*pause)) {
      ACE_ERROR((LM_ERROR, "Stopped deleting the VM %s(%s) that a restore which did not end made: "
                 "the job is being cancelled. Its record stays for the next run.\n",
                 vm.name().c_str(), uri.c_str()));
      return Outcome::failed;
    }
    ++pause;
  }
}

Left_Run_Cleaner::Outcome Left_Run_Cleaner::settle_snapshot_i(const Run_Journal::Entry& e)
{
  if (!load_sets_i())
    return Outcome::failed;
  if (std::find(set_snapshot_uris_.begin(), set_snapshot_uris_.end(), e.value) !=
      set_snapshot_uris_.end())
    return Outcome::settled;  // a committed set's: the sweep decides about it
  // Only a backup snapshot this system made goes: whatever answers at the address now (a user's
  // snapshot, one of another type) is left alone with its record.
  const std::shared_ptr<Vrm> vrm = vcenter.vrm().lock();
  if (vrm == nullptr)
    return Outcome::failed;
  json_spirit::Value body;
  int status = 0;
  if (!vrm->get(e.value.c_str(), body, false, &status)) {
    RESTful_Error err;
    if (status == HTTP_STATUS_NOT_FOUND ||
        (body.type() == json_spirit::obj_type && (err << body) &&
         err.parse_code() == VRM_ERR_SNAP_NOT_FOUND)) {
      ACE_DEBUG((LM_INFO, "The snapshot %s that a run which did not end made is gone already.\n",
                 e.value.c_str()));
      return Outcome::settled;
    }
    ACE_ERROR((LM_ERROR, "Failed to look up the snapshot %s that a run which did not end made (%s); "
               "its record stays for the next run.\n", e.value.c_str(),
               refusal_text(status, body).c_str()));
    return Outcome::failed;
  }
  VM_Snapshot snap;
  if (!snap.load(body)) {
    ACE_ERROR((LM_ERROR, "VRM's answer for the snapshot %s that a run which did not end made does not "
               "read; its record stays for the next run.\n", e.value.c_str()));
    return Outcome::failed;
  }
  if (snap.type != Snapshot_Manager::DEFAULT_SNAPSHOT_TYPE || !is_backup_snapshot_name(snap.name)) {
    ACE_ERROR((LM_WARNING, "The snapshot at %s is %s of type '%s', not a backup snapshot a run made: "
               "it is left alone and its record kept.\n", e.value.c_str(), snap.name.c_str(),
               snap.type.c_str()));
    return Outcome::kept;
  }
  // Deleting a snapshot that is gone meanwhile succeeds: only "not found" reads as gone.
  Snapshot_Manager mgr(vcenter.vrm(), cancelled);
  bool forbidden = false;
  if (!mgr.del(e.value, param.retry_.max_waiting_timeout, &forbidden) || forbidden) {
    ACE_ERROR((LM_ERROR, "Failed to delete the snapshot %s that a run which did not end made.\n",
               e.value.c_str()));
    return Outcome::failed;
  }
  ACE_DEBUG((LM_INFO, "Deleted the snapshot %s that a run which did not end made.\n",
             e.value.c_str()));
  return Outcome::settled;
}

Left_Run_Cleaner::Outcome Left_Run_Cleaner::settle_image_i(const Run_Journal::Entry& e)
{
  const std::size_t bar = e.extra.rfind('|');
  if (bar == std::string::npos) {
    ACE_ERROR((LM_ERROR, "The record of the image %s names no pool; it is kept.\n", e.value.c_str()));
    return Outcome::kept;
  }
  const std::string pool = e.extra.substr(0, bar);
  const std::string set_uuid = e.extra.substr(bar + 1);
  if (!load_sets_i())
    return Outcome::failed;
  if (std::find(set_uuids_.begin(), set_uuids_.end(), set_uuid) != set_uuids_.end())
    return Outcome::settled;  // committed: the set names it
  // Removing an image that is not there succeeds; any other failure keeps the entry.
  Client_IO_Ex io;
  if (!io.connect(pool, param.io_opts_) || !io.remove(e.value)) {
    ACE_ERROR((LM_ERROR, "Failed to remove the image %s that a backup which did not commit wrote: %s.\n",
               e.value.c_str(), io.error_text()));
    return Outcome::failed;
  }
  ACE_DEBUG((LM_INFO, "Removed the image %s that a backup which did not commit wrote.\n",
             e.value.c_str()));
  return Outcome::settled;
}

Left_Run_Cleaner::Outcome Left_Run_Cleaner::settle_entry_i(const Run_Journal::Entry& e)
{
  if (e.kind == Run_Journal::CREATED_VM) {
    if (scope != Scope::created_vms)
      return Outcome::kept;  // named by settle()
    const Outcome o = remove_created_vm(e.value, e.extra);
    if (o == Outcome::failed)
      ++vms_not_removed_;
    return o;
  }
  if (scope == Scope::created_vms)
    return Outcome::kept;
  if (e.kind == Run_Journal::SNAPSHOT)
    return settle_snapshot_i(e);
  if (e.kind == Run_Journal::RESOURCE) {
    // A resource that is gone already (404) counts as released.
    FusionCompute_Resource r(true, Resource_Type::NORMAL, vcenter.vrm(), cancelled);
    r.uri(e.value);
    if (!r.release_resource()) {
      ACE_ERROR((LM_ERROR, "Failed to release the backup resource %s that a run which did not end made.\n",
                 e.value.c_str()));
      return Outcome::failed;
    }
    return Outcome::settled;
  }
  if (e.kind == Run_Journal::IMAGE)
    return settle_image_i(e);
  ACE_ERROR((LM_ERROR, "Unknown kind '%s' in a run record of VM %s.\n", e.kind.c_str(),
             vm_uuid.c_str()));
  return Outcome::kept;
}

std::size_t Left_Run_Cleaner::settle(Run_Journal& journal)
{
  // Resources first: VRM refuses to delete a snapshot that a live resource uses. Created VMs
  // last, after what was made on them.
  for (const char* kind : {Run_Journal::RESOURCE, Run_Journal::IMAGE, Run_Journal::SNAPSHOT,
                           Run_Journal::CREATED_VM})
    for (const Run_Journal::Entry& e : journal.outstanding())
      if (e.kind == kind && settle_entry_i(e) == Outcome::settled)
        journal.done(e.kind.c_str(), e.value);
  std::size_t left = 0;
  for (const Run_Journal::Entry& e : journal.outstanding()) {
    if (e.kind == Run_Journal::CREATED_VM) {
      // Only a run of a restore removes a VM that a restore made; a backup never deletes a VM.
      if (scope == Scope::run_things)
        ACE_ERROR((LM_WARNING, "The VM %s that a restore of job %s made and never finished is left "
                   "as it is: only a restore removes it. Run that restore job again to remove it, "
                   "or delete the VM by hand.\n", e.value.c_str(), journal.job_id().c_str()));
      continue;
    }
    if (e.kind != Run_Journal::RESOURCE && e.kind != Run_Journal::IMAGE &&
        e.kind != Run_Journal::SNAPSHOT)
      settle_entry_i(e);  // logs the unknown kind; the entry stays
    if (scope == Scope::run_things)
      ++left;
  }
  journal.close();
  return left;
}

std::size_t Left_Run_Cleaner::settle_left_runs()
{
  std::size_t left = 0;
  for (const std::unique_ptr<Run_Journal>& j : Run_Journal::left_runs(vm_uuid)) {
    const std::size_t n = j->outstanding().size();
    if (n != 0)
      ACE_DEBUG((LM_INFO, "Cleaning up %d things that a run of job %s on VM %s left.\n",
                 static_cast<int>(n), j->job_id().c_str(), vm_uuid.c_str()));
    left += settle(*j);
  }
  return left;
}

} // namespace fusioncompute
