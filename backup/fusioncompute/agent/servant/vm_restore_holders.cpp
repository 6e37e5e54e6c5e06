// A restore over an existing VM writes a disk only while every VM that holds it is stopped, the
// target included. The job refused the entry while one of them was not, and named the other VMs
// it found, all stopped. The servant looks again under the locks right before its first write (a
// VM may have been started, or attached the disk, since the job looked) and once more after its
// last write: a VM started meanwhile may have written the disk while the restore did.
#include "backup/fusioncompute/agent/servant/vm_restore.h"

#include <ace/Log_Msg.h>

#include <map>

namespace fusioncompute {

namespace {

const char NOTHING_WRITTEN[] = ". Nothing was written to the VM";

} // namespace

bool VM_Restore::lock_target_and_holders()
{
  const time_t timeout = param_.retry_.max_waiting_timeout;
  std::map<std::string, std::string> order(param_.disk_holders_.begin(), param_.disk_holders_.end());
  order[vm_.uuid()] = vm_.name();
  // In uuid order, as every run that waits for several VMs takes them.
  for (const auto& v : order) {
    const std::string label = v.second.empty() ? v.first : vm_label(v.second, v.first);
    if (v.first == vm_.uuid()) {
      if (lock_vm(param_.def_id_, timeout))
        continue;
      if (vm_lock_.canceled() || is_canceled())
        ACE_ERROR((LM_ERROR, "The restore of VM %s was canceled while it waited for the VM to be "
                   "free. Nothing was written to the VM.\n", label.c_str()));
      else
        ACE_ERROR((LM_ERROR, "Failed to restore VM %s: VM is busy with job %s.\n", label.c_str(),
                   vm_lock_.busy_with().c_str()));
      return false;
    }
    holder_locks_.name(v.first, v.second);
    if (holder_locks_.add(v.first, param_.def_id_, timeout, [this] { return is_stopped(); }))
      continue;
    if (holder_locks_.canceled() || is_canceled())
      ACE_ERROR((LM_ERROR, "The restore of VM %s was canceled while it waited for VM %s, which "
                 "holds a disk of it as well. Nothing was written to the VM.\n",
                 vm_label(vm_).c_str(), label.c_str()));
    else
      ACE_ERROR((LM_ERROR, "Failed to restore VM %s: the VM %s, which holds a disk of it as "
                 "well, is busy with job %s. Nothing was written to the VM.\n",
                 vm_label(vm_).c_str(), label.c_str(), holder_locks_.busy_with().c_str()));
    return false;
  }
  return true;
}

Written_Disks VM_Restore::written_disks() const
{
  return fusioncompute::written_disks(vm_, bsets_, target_may_hold_data());
}

bool VM_Restore::look_before_writing()
{
  holders_.clear();
  if (!is_original_restore())
    return true;  // a VM made for the restore holds fresh disks of its own
  FusionCompute_VM now;
  if (!vcenter_.get_vm(vm_.uri(), now)) {
    ACE_ERROR((LM_ERROR, "Failed to restore VM %s: the VM does not load from %s, so it cannot be "
               "told whether it is stopped%s.\n", vm_label(vm_).c_str(), vm_.uri().c_str(),
               NOTHING_WRITTEN));
    return false;
  }
  if (!is_vm_stopped(now)) {
    ACE_ERROR((LM_ERROR, "Failed to restore VM %s: the VM is %s, not stopped: its disks are "
               "written only while it is stopped. Stop VM %s, or restore the backup into a new "
               "VM%s.\n", vm_label(now).c_str(), state_of(now).c_str(), now.name().c_str(),
               NOTHING_WRITTEN));
    return false;
  }
  Disk_Holders found;
  std::string why;
  if (!find_disk_holders(vcenter_, now, written_disks(), found, why)) {
    ACE_ERROR((LM_ERROR, "Failed to restore VM %s: %s%s.\n", vm_label(vm_).c_str(), why.c_str(),
               NOTHING_WRITTEN));
    return false;
  }
  const Disk_Holders running = running_holders(found);
  if (!running.empty()) {
    ACE_ERROR((LM_ERROR, "Failed to restore VM %s: %s%s.\n", vm_label(vm_).c_str(),
               holders_not_stopped(now, running).c_str(), NOTHING_WRITTEN));
    return false;
  }
  // A holder the job did not find: its lock is taken without waiting (this run holds others
  // already, so waiting could wait on a run that waits on this one).
  for (const Disk_Holder& h : found) {
    holder_locks_.name(h.vm_uuid, h.vm_name);
    if (!holder_locks_.try_add(h.vm_uuid, param_.def_id_)) {
      ACE_ERROR((LM_ERROR, "Failed to restore VM %s: VM %s, which holds its disk(s) %s as well, "
                 "is busy with job %s%s.\n", vm_label(vm_).c_str(),
                 vm_label(h.vm_name, h.vm_uuid).c_str(), disk_names(h.disks).c_str(),
                 holder_locks_.busy_with().c_str(), NOTHING_WRITTEN));
      return false;
    }
  }
  holders_.swap(found);
  if (!holders_.empty())
    ACE_ERROR((LM_WARNING, "The restore of VM %s rewrites disks that the stopped VM(s) %s hold "
               "as well.\n", vm_label(vm_).c_str(), holder_names(holders_).c_str()));
  return true;
}

bool VM_Restore::look_after_writing()
{
  if (!is_original_restore())
    return true;
  // The disks hold the point now, unless a VM that holds one ran while they were written.
  std::string why;
  FusionCompute_VM now;
  Disk_Holders found;
  if (!vcenter_.get_vm(vm_.uri(), now)) {
    why = "the VM does not load from " + vm_.uri() + " after the restore wrote its disks, so it "
          "cannot be told whether it was started meanwhile";
  } else if (!is_vm_stopped(now)) {
    why = "VM " + vm_label(now) + " is " + state_of(now) + " now: it was started while the "
          "restore wrote its disks " + disk_names(written_disks()) + ", which may hold that VM's "
          "writes mixed with the point's bytes";
  } else if (!find_disk_holders(vcenter_, now, written_disks(), found, why)) {
    why = "after the restore wrote its disks, " + why;
  } else {
    std::string started;
    for (const Disk_Holder& h : running_holders(found))
      started += (started.empty() ? "" : "; ") + std::string("VM ") +
                 vm_label(h.vm_name, h.vm_uuid) + ", which holds its disk(s) " +
                 disk_names(h.disks) + ", is " + h.state;
    if (started.empty())
      return true;
    why = started + " now: it was started while the restore wrote the disk, which may hold that "
          "VM's writes mixed with the point's bytes";
  }
  const std::string back = param_.rollback_snap_uri_.empty()
                               ? std::string("no snapshot was taken before the restore")
                               : "the snapshot " + param_.rollback_snap_uri_ +
                                     " taken before the restore holds the VM as it was";
  ACE_ERROR((LM_ERROR, "Failed to restore VM %s: %s; %s.\n", vm_label(vm_).c_str(), why.c_str(),
             back.c_str()));
  return false;
}

std::string VM_Restore::disk_names(const Written_Disks& disks)
{
  std::string out;
  for (const auto& d : disks)
    out += (out.empty() ? "" : ", ") + d.second + "(" + d.first + ")";
  return out;
}

} // namespace fusioncompute
