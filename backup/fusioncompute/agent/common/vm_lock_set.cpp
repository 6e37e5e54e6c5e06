/*
 * Holds the VM_Lock of several VMs for one run, keyed by uuid in locks_. add and try_add both go
 * through add_i, which builds a fresh VM_Lock and keeps it only when the given take call succeeds;
 * dropping the map entries releases the locks.
 */
#include "backup/fusioncompute/agent/common/vm_lock_set.h"

#include <new>

namespace fusioncompute {

bool VM_Lock_Set::acquire(const std::set<std::string>& uuids, const std::string& job_id,
                          time_t timeout, const std::function<bool()>& cancelled)
{
  release();
  busy_vm_.clear();
  busy_with_.clear();
  for (const std::string& uuid : uuids) {  // a std::set walks in uuid order
    if (!add(uuid, job_id, timeout, cancelled)) {
      // All or nothing: locks taken for earlier uuids are dropped on the first failure.
      release();
      return false;
    }
  }
  return true;
}

bool VM_Lock_Set::add(const std::string& uuid, const std::string& job_id, time_t timeout,
                      const std::function<bool()>& cancelled)
{
  return add_i(uuid, [&](VM_Lock& lock) {
    return lock.acquire(uuid, job_id, timeout, cancelled, name_of(uuid));
  });
}

bool VM_Lock_Set::try_add(const std::string& uuid, const std::string& job_id)
{
  return add_i(uuid, [&](VM_Lock& lock) { return lock.try_acquire(uuid, job_id, name_of(uuid)); });
}

std::string VM_Lock_Set::name_of(const std::string& uuid) const
{
  const auto n = names_.find(uuid);
  return n == names_.end() ? std::string() : n->second;
}

bool VM_Lock_Set::add_i(const std::string& uuid, const std::function<bool(VM_Lock&)>& take)
{
  // Already held: true, and the busy fields keep their values.
  if (holds(uuid))
    return true;
  busy_vm_.clear();
  busy_with_.clear();
  canceled_ = false;
  std::unique_ptr<VM_Lock> lock(new (std::nothrow) VM_Lock());
  // A failed allocation fails too, with busy_with_ empty.
  if (!lock || !take(*lock)) {
    busy_vm_ = uuid;
    busy_with_ = lock ? lock->busy_with() : std::string();
    canceled_ = lock && lock->canceled();
    return false;
  }
  locks_.emplace(uuid, std::move(lock));
  return true;
}

} // namespace fusioncompute
