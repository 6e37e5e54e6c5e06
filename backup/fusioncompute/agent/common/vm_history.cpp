/*
 * Guards a per-job map from VM uuid to history line with one mutex. find and dump copy out under
 * the lock, so callers get a consistent view. operator[] returns a reference that outlives its
 * lock.
 */
#include "backup/fusioncompute/agent/common/vm_history.h"

#include "backup/json_spirit/json_insert.h"

namespace fusioncompute {

VM_History& VM_Histories::operator[](const std::string& uuid)
{
  // The lock covers only the lookup or insertion. The reference is used after the guard is
  // released.
  std::lock_guard<std::mutex> guard(lock_);
  return histories_[uuid];
}

bool VM_Histories::find(const std::string& uuid, VM_History& out) const
{
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = histories_.find(uuid);
  if (it == histories_.end())
    return false;
  // Copied while the lock is held, so the caller gets the line as it stood at one moment.
  out = it->second;
  return true;
}

std::size_t VM_Histories::size() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return histories_.size();
}

void VM_Histories::dump(json_spirit::Array& out) const
{
  std::lock_guard<std::mutex> guard(lock_);
  out.reserve(out.size() + histories_.size());
  for (const auto& line : histories_) {
    const VM_History& h = line.second;
    json_spirit::Value v;
    json_spirit::insert(json_spirit::to_new_object(v))
        ("uuid", line.first)
        ("host", h.host)
        ("uri", h.uri)
        ("name", h.vm_name)
        ("size", static_cast<unsigned long long>(h.source_size))
        ("set_size", static_cast<unsigned long long>(h.set_size))
        ("storaged_size", static_cast<unsigned long long>(h.storaged_size))
        ("succeed", h.succeeded)
        ("start_time", static_cast<long long>(h.start_time))
        ("end_time", static_cast<long long>(h.end_time));
    // Added only when set, so most lines lack the key entirely rather than carrying an empty
    // string.
    if (!h.disks_shared_with.empty())
      v.get_obj()["disks_shared_with"] = h.disks_shared_with;
    out.push_back(std::move(v));
  }
}

} // namespace fusioncompute
