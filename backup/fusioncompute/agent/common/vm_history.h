#pragma once
// The per-job table of VM histories, one line per VM uuid, handed to the agent as the job's
// result. Result handlers of several threads write it, so every access takes the table's lock.
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

namespace fusioncompute {

struct VM_History {
  std::string host;  // host name, or the location name when VRM gives none
  std::string uri;
  std::string vm_name;
  std::uint64_t set_size = 0;
  std::uint64_t source_size = 0;
  std::uint64_t storaged_size = 0;
  bool succeeded = false;
  std::time_t start_time = 0;
  std::time_t end_time = 0;  // when success was recorded; 0 otherwise
  // A restore over the VM rewrote disks that these VMs hold as well ("NAME(UUID), ..."); empty:
  // none.
  std::string disks_shared_with;
};

class VM_Histories {
public:
  VM_Histories() = default;
  VM_Histories(const VM_Histories&) = delete;
  VM_Histories& operator=(const VM_Histories&) = delete;

  // The line of the VM, added with default values when missing. The reference stays valid for
  // the table's life (lines are never removed), but writing through it while another thread
  // uses the same line or dumps the table is a race: threads that share the table use update().
  VM_History& operator[](const std::string& uuid);

  // Runs f(VM_History&) on the line of the VM, added when missing, under the lock.
  template <class F>
  void update(const std::string& uuid, F&& f)
  {
    std::lock_guard<std::mutex> guard(lock_);
    f(histories_[uuid]);
  }

  // A copy of the VM's line; false, with out untouched, when the table has none. Never adds.
  bool find(const std::string& uuid, VM_History& out) const;
  std::size_t size() const;

  // Appends one object per line ("uuid", "host", "uri", "name", "size" (the source size),
  // "set_size", "storaged_size", "succeed", "start_time", "end_time", and "disks_shared_with"
  // when it is not empty) after what out holds, in no defined order.
  void dump(json_spirit::Array& out) const;

private:
  mutable std::mutex lock_;  // guards histories_
  std::unordered_map<std::string, VM_History> histories_;
};

} // namespace fusioncompute
