#pragma once
// The locks of several VMs held for one run: a restore that rewrites a disk attached to other
// VMs as well holds their locks too, so that no backup or restore of theirs runs meanwhile.
// Whenever it waits, a set takes its locks in one fixed order (by uuid), so that two runs that
// each need some of the same VMs cannot wait on each other.
#include "backup/fusioncompute/agent/common/vm_lock.h"

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace fusioncompute {

class VM_Lock_Set {
public:
  VM_Lock_Set() = default;
  VM_Lock_Set(const VM_Lock_Set&) = delete;
  VM_Lock_Set& operator=(const VM_Lock_Set&) = delete;

  // Releases what the set holds, then waits for each lock of `uuids` in uuid order, each up to
  // `timeout` seconds. On failure nothing stays held and busy_vm() / busy_with() name the VM
  // and the job that held it (busy_with() empty: the lock could not be made).
  bool acquire(const std::set<std::string>& uuids, const std::string& job_id, time_t timeout,
               const std::function<bool()>& cancelled = {});
  // Waits up to `timeout` seconds for one more VM's lock; the caller keeps the uuid order (it
  // adds in uuid order, or holds no lock of a later uuid). False as acquire, with what the set
  // held before kept. True when held already.
  bool add(const std::string& uuid, const std::string& job_id, time_t timeout,
           const std::function<bool()>& cancelled = {});
  // Takes one more VM's lock without waiting (the order does not matter when nobody waits);
  // false when another job holds it (busy_*) or it cannot be made. True when held already.
  bool try_add(const std::string& uuid, const std::string& job_id);
  // The name the lines about that VM give with its uuid ("NAME(UUID)").
  void name(const std::string& uuid, const std::string& vm_name) { names_[uuid] = vm_name; }
  bool holds(const std::string& uuid) const { return locks_.count(uuid) != 0; }
  bool empty() const { return locks_.empty(); }
  void release() { locks_.clear(); }

  const std::string& busy_vm() const { return busy_vm_; }
  const std::string& busy_with() const { return busy_with_; }
  // The last failed acquire or add stopped waiting because its job was canceled.
  bool canceled() const { return canceled_; }

private:
  bool add_i(const std::string& uuid, const std::function<bool(VM_Lock&)>& take);
  std::string name_of(const std::string& uuid) const;

  std::map<std::string, std::unique_ptr<VM_Lock>> locks_;
  std::map<std::string, std::string> names_;  // uuid -> name, for the lines
  std::string busy_vm_;
  std::string busy_with_;
  bool canceled_ = false;
};

} // namespace fusioncompute
