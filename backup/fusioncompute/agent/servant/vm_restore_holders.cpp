// A restore over an existing VM and the other VMs that hold its disks (a disk of two VMs): the
// job refused the entry while one of them ran, and named those it found stopped. Right before
// the first write the servant looks again under the locks: a VM may have been started, or
// attached the disk, since the job looked.
#include "backup/fusioncompute/agent/servant/vm_restore.h"

#include <ace/Log_Msg.h>

#include <set>

namespace fusioncompute {

bool VM_Restore::lock_target_and_holders()
{
  const time_t timeout = param_.retry_.max_waiting_timeout;
  std::set<std::string> order(param_.disk_holders_.begin(), param_.disk_holders_.end());
  order.insert(vm_.uuid());
  // In uuid order, as every run that waits for several VMs takes them.
  for (const std::string& uuid : order) {
    if (uuid == vm_.uuid()) {
      if (!lock_vm(param_.def_id_, timeout)) {
        ACE_ERROR((LM_ERROR, "Failed to restore VM %s(%s): VM is busy with job %s.\n",
                   vm_.name().c_str(), vm_.uuid().c_str(), vm_lock_.busy_with().c_str()));
        return false;
      }
    } else if (!holder_locks_.add(uuid, param_.def_id_, timeout, [this] { return is_stopped(); })) {
      ACE_ERROR((LM_ERROR, "Failed to restore VM %s(%s): the VM %s, which holds a disk of it as "
                 "well, is busy with job %s. Nothing was written to the VM.\n", vm_.name().c_str(),
                 vm_.uuid().c_str(), uuid.c_str(), holder_locks_.busy_with().c_str()));
      return false;
    }
  }
  return true;
}

bool VM_Restore::check_disk_holders()
{
  holders_.clear();
  if (!is_original_restore())
    return true;  // a VM made for the restore holds fresh disks of its own
  Written_Disks disks;
  for (const std::shared_ptr<Disk_Restore>& d : disks_)
    if (d)
      if (const std::shared_ptr<const Volume> v = volume(d->uuid()))
        disks.emplace(v->uuid, v->name);
  Disk_Holders found;
  std::string why;
  if (!find_disk_holders(vcenter_, vm_, disks, found, why)) {
    ACE_ERROR((LM_ERROR, "Failed to restore VM %s(%s): %s. Nothing was written to the VM.\n",
               vm_.name().c_str(), vm_.uuid().c_str(), why.c_str()));
    return false;
  }
  const Disk_Holders running = running_holders(found);
  if (!running.empty()) {
    ACE_ERROR((LM_ERROR, "Failed to restore VM %s(%s): %s. Nothing was written to the VM.\n",
               vm_.name().c_str(), vm_.uuid().c_str(),
               holder_not_stopped(vm_, running.front()).c_str()));
    return false;
  }
  // A holder the job did not find: its lock is taken without waiting (this run holds others
  // already, so waiting could wait on a run that waits on this one).
  for (const Disk_Holder& h : found)
    if (!holder_locks_.try_add(h.vm_uuid, param_.def_id_)) {
      ACE_ERROR((LM_ERROR, "Failed to restore VM %s(%s): VM %s(%s), which holds its disk %s(%s) "
                 "as well, is busy with job %s. Nothing was written to the VM.\n",
                 vm_.name().c_str(), vm_.uuid().c_str(), h.vm_name.c_str(), h.vm_uuid.c_str(),
                 h.disk_name.c_str(), h.disk_uuid.c_str(), holder_locks_.busy_with().c_str()));
      return false;
    }
  holders_.swap(found);
  if (!holders_.empty())
    ACE_ERROR((LM_WARNING, "The restore of VM %s(%s) rewrites disks that the stopped VM(s) %s hold "
               "as well.\n", vm_.name().c_str(), vm_.uuid().c_str(),
               holder_names(holders_).c_str()));
  return true;
}

} // namespace fusioncompute
