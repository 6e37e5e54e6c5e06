// A restore over an existing VM and the VMs that hold its disks (the target, and other VMs that
// a disk is attached to as well): looked at under the locks right before the VM is stopped, so
// that the restore never rewrites a disk under a VM that is not stopped, and no backup or
// restore of those VMs runs while it writes.
#include "backup/fusioncompute/agent/job/restore_executor.h"

#include "backup/fusioncompute/agent/job/servant_result.h"
#include "platform/job/error_id_code.h"

#include <ace/Log_Msg.h>

namespace fusioncompute {

namespace {

// Rounds of taking the locks again when the VMs that hold the disks change meanwhile.
constexpr int MAX_LOCK_ROUNDS = 3;

const char NOTHING_DONE[] = ". Nothing was stopped, snapshotted or written";

} // namespace

int Restore_Executor::lock_with_disk_holders(FusionCompute_VM& vm, const Backup_Chain& chain,
                                             time_t timeout, VM_Lock_Set& locks,
                                             Disk_Holders& holders, Written_Disks& writes,
                                             std::string& why)
{
  const std::string uri = vm.uri();
  std::set<std::string> wanted = {vm.uuid()};
  locks.name(vm.uuid(), vm.name());
  for (int round = 0; round < MAX_LOCK_ROUNDS; ++round) {
    // Waiting, the set takes its locks in uuid order: two restores that share disks cannot
    // wait on each other.
    if (!locks.acquire(wanted, def_.id(), timeout, [this] { return is_canceled(); })) {
      if (locks.canceled() || is_canceled()) {
        why = "the job was canceled while it waited for the VMs to be free";
        return CANCELED;
      }
      std::string which = locks.busy_vm();
      if (which == vm.uuid())
        which = vm_label(vm);
      for (const Disk_Holder& h : holders)
        if (h.vm_uuid == which)
          which = vm_label(h.vm_name, h.vm_uuid);
      why = "VM " + which + " is busy with job " + locks.busy_with();
      ACE_ERROR((LM_ERROR, "Failed to restore VM %s: %s.\n", vm_label(vm).c_str(), why.c_str()));
      return AGENT_FUSIONCOMPUTE_CODE_OVERWRITE_RECOVERY_FAILED;
    }
    // What the jobs that held the VMs did meanwhile counts, not what they were before.
    if (!vcenter_.get_vm(uri, vm)) {
      ACE_ERROR((LM_ERROR, "Failed to load VM %s (%s).\n", vm_label(vm).c_str(), uri.c_str()));
      why = "no VM loads from " + uri;
      return AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_LOAD_VM;
    }
    // A running VM is stopped next; in any other state but stopped it may be using its disks
    // in ways a stop by force does not end (paused, migrating, ...), and it is left alone.
    if (vm.status() != FusionCompute_VM::RUNNING && !is_vm_stopped(vm)) {
      why = target_not_stopped(vm) + NOTHING_DONE;
      ACE_ERROR((LM_ERROR, "Failed to restore VM %s: %s.\n", vm_label(vm).c_str(), why.c_str()));
      return AGENT_FUSIONCOMPUTE_CODE_OVERWRITE_RECOVERY_FAILED;
    }
    writes = written_disks(vm, chain, true);
    if (!find_disk_holders(vcenter_, vm, writes, holders, why)) {
      why += "; nothing was stopped, snapshotted or written";
      return AGENT_FUSIONCOMPUTE_CODE_OVERWRITE_RECOVERY_FAILED;
    }
    const Disk_Holders running = running_holders(holders);
    if (!running.empty()) {
      why = holders_not_stopped(vm, running) + NOTHING_DONE;
      ACE_ERROR((LM_ERROR, "Failed to restore VM %s: %s.\n", vm_label(vm).c_str(), why.c_str()));
      return AGENT_FUSIONCOMPUTE_CODE_OVERWRITE_RECOVERY_FAILED;
    }
    // Holders found now are taken without waiting; when one is busy, every lock goes and the
    // next round waits for all of them in order.
    bool all = true;
    for (const Disk_Holder& h : holders) {
      wanted.insert(h.vm_uuid);
      locks.name(h.vm_uuid, h.vm_name);
      all = all && locks.try_add(h.vm_uuid, def_.id());
    }
    if (all)
      return 0;
    std::string busy = locks.busy_vm();
    for (const Disk_Holder& h : holders)
      if (h.vm_uuid == busy)
        busy = vm_label(h.vm_name, h.vm_uuid);
    ACE_DEBUG((LM_INFO, "VM %s, which holds a disk of VM %s as well, is busy with job %s; "
               "waiting for the VMs in order.\n", busy.c_str(), vm_label(vm).c_str(),
               locks.busy_with().c_str()));
  }
  why = "the VMs that hold its disks as well kept changing while the restore waited for them";
  ACE_ERROR((LM_ERROR, "Failed to restore VM %s: %s.\n", vm_label(vm).c_str(), why.c_str()));
  return AGENT_FUSIONCOMPUTE_CODE_OVERWRITE_RECOVERY_FAILED;
}

std::string Restore_Executor::claimed_by_earlier_entry(const FusionCompute_VM& vm,
                                                       const Written_Disks& writes,
                                                       const Claimed_Disks& claimed)
{
  for (const auto& d : writes) {
    const auto c = claimed.find(d.first);
    if (c == claimed.end())
      continue;
    return "its disk " + d.second + "(" + d.first + ") is restored by this job's entry for VM " +
           vm_label(c->second.name, c->second.uuid) +
           " as well, and one point would overwrite the other's. Restore VM " + c->second.name +
           " alone, or restore " + vm.name() + " into a new VM";
  }
  return std::string();
}

void Restore_Executor::note_shared_disks(JSON_RPC_Object_var& resp)
{
  if (resp.null() || resp->type != JSON_RPC_Object::TYPE_RESPONSE ||
      resp->result.type() != json_spirit::obj_type)
    return;
  json_spirit::Object& result = resp->result.get_obj();
  const json_spirit::Array* const shared = json_spirit::object_get_array(result, "disks_shared_with");
  int task_id = 0;
  std::string vm_key;
  if (shared == nullptr || shared->empty() || !tasks_.find(*resp, task_id, vm_key) ||
      overwritten_by_task_.count(task_id) == 0)
    return;  // only a restore over an existing VM rewrites disks of other VMs
  std::string names;
  for (const json_spirit::Value& v : *shared)
    if (v.type() == json_spirit::str_type)
      names += (names.empty() ? "" : ", ") + v.get_str();
  if (names.empty())
    return;
  ACE_ERROR((LM_WARNING, "The restore of VM %s wrote disks that the VM(s) %s hold as well.\n",
             target_of(task_id, vm_key).c_str(), names.c_str()));
  histories_.update(vm_key, [&](VM_History& h) { h.disks_shared_with = names; });
  // A failed one left them partly written too: its reason says whose they are.
  const json_spirit::Value* const code = json_spirit::object_get_value(result, "code");
  if (code == nullptr || code->type() != json_spirit::int_type ||
      code->get_int64() == Task_Base::CODE_SUCCESS)
    return;
  result["error"] = join_reasons(servant_result_error(result),
                                 "the disks it wrote are attached to the VM(s) " + names + " as well");
}

} // namespace fusioncompute
