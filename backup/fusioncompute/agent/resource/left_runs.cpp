#include "backup/fusioncompute/agent/resource/left_runs.h"

#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/resource/fusioncompute_resource.h"
#include "platform/catalog/catalog_operator.h"
#include "platform/client_io/client_io_ex.h"

#include <ace/Log_Msg.h>

#include <algorithm>

namespace fusioncompute {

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

bool Left_Run_Cleaner::settle_entry_i(const Run_Journal::Entry& e)
{
  const std::shared_ptr<Vrm> vrm = vcenter.vrm().lock();
  if (e.kind == Run_Journal::CREATED_VM) {
    if (vrm == nullptr)
      return false;
    FusionCompute_VM vm;
    if (!vcenter.get_vm(e.value, vm))
      return true;  // gone (deleted by its run's clean-up, or by hand)
    // The restore that wrote into it may have been killed holding backup resources on its
    // volumes, which VRM would keep after the VM is gone.
    if (!vm.uuid().empty() && vm.uuid() != vm_uuid) {
      Left_Run_Cleaner inner(param, vcenter, vm.uuid(), false, cancelled);
      if (inner.settle_left_runs() != 0)
        return false;
    }
    Vrm_Task task;
    if (!vrm->delete_resource(e.value, task) ||
        !vrm->wait_task(task, cancelled, param.retry_.max_waiting_timeout) || !task.success) {
      ACE_ERROR((LM_ERROR, "Failed to delete the VM %s(%s) that a restore which did not end made.\n",
                 vm.name().c_str(), e.value.c_str()));
      return false;
    }
    ACE_DEBUG((LM_INFO, "Deleted the VM %s(%s) that a restore which did not end made.\n",
               vm.name().c_str(), e.value.c_str()));
    return true;
  }
  if (created_vms_only)
    return false;
  if (e.kind == Run_Journal::SNAPSHOT) {
    if (!load_sets_i())
      return false;
    if (std::find(set_snapshot_uris_.begin(), set_snapshot_uris_.end(), e.value) !=
        set_snapshot_uris_.end())
      return true;  // a committed set's: the sweep decides about it
    Snapshot_Manager mgr(vcenter.vrm(), cancelled);
    if (!mgr.del(e.value, param.retry_.max_waiting_timeout)) {
      ACE_ERROR((LM_ERROR, "Failed to delete the snapshot %s that a run which did not end made.\n",
                 e.value.c_str()));
      return false;
    }
    ACE_DEBUG((LM_INFO, "Deleted the snapshot %s that a run which did not end made.\n",
               e.value.c_str()));
    return true;
  }
  if (e.kind == Run_Journal::RESOURCE) {
    FusionCompute_Resource r(true, Resource_Type::NORMAL, vcenter.vrm(), cancelled);
    r.uri(e.value);
    if (!r.release_resource()) {
      ACE_ERROR((LM_ERROR, "Failed to release the backup resource %s that a run which did not end made.\n",
                 e.value.c_str()));
      return false;
    }
    return true;
  }
  if (e.kind == Run_Journal::IMAGE) {
    const std::size_t bar = e.extra.rfind('|');
    if (bar == std::string::npos)
      return false;
    const std::string pool = e.extra.substr(0, bar);
    const std::string set_uuid = e.extra.substr(bar + 1);
    if (!load_sets_i())
      return false;
    if (std::find(set_uuids_.begin(), set_uuids_.end(), set_uuid) != set_uuids_.end())
      return true;  // committed: the set names it
    Client_IO_Ex io;
    if (!io.connect(pool, param.io_opts_) || !io.remove(e.value)) {
      ACE_ERROR((LM_ERROR, "Failed to remove the image %s that a backup which did not commit wrote: %s.\n",
                 e.value.c_str(), io.error_text()));
      return false;
    }
    ACE_DEBUG((LM_INFO, "Removed the image %s that a backup which did not commit wrote.\n",
               e.value.c_str()));
    return true;
  }
  ACE_ERROR((LM_ERROR, "Unknown kind '%s' in a run record of VM %s.\n", e.kind.c_str(),
             vm_uuid.c_str()));
  return false;
}

std::size_t Left_Run_Cleaner::settle(Run_Journal& journal)
{
  // Resources first: VRM refuses to delete a snapshot that a live resource uses. Created VMs
  // last, after what was made on them.
  for (const char* kind : {Run_Journal::RESOURCE, Run_Journal::IMAGE, Run_Journal::SNAPSHOT,
                           Run_Journal::CREATED_VM})
    for (const Run_Journal::Entry& e : journal.outstanding())
      if (e.kind == kind && settle_entry_i(e))
        journal.done(e.kind.c_str(), e.value);
  for (const Run_Journal::Entry& e : journal.outstanding())
    if (e.kind != Run_Journal::RESOURCE && e.kind != Run_Journal::IMAGE &&
        e.kind != Run_Journal::SNAPSHOT && e.kind != Run_Journal::CREATED_VM)
      settle_entry_i(e);  // logs the unknown kind; the entry stays
  const std::size_t left = journal.outstanding().size();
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
