#pragma once
// Writes one partition of a disk's changed blocks as one chunk image in the storage pool. The
// task body of the disk's chunk scheduler: decides its own retry, reports the bytes it writes
// as the VM's progress, takes exactly those back when it is retried, and removes the image a
// failed attempt leaves behind. Once an attempt succeeds, the errors of the failed ones are no
// reason for the run to give.
#include "backup/fusioncompute/agent/servant/first_error_log.h"
#include "backup/models/task/task_base.h"
#include "platform/client_io/block.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace fusioncompute {

class Disk_Backup;
class VM_Backup;

class Chunk_Backup {
public:
  Chunk_Backup(Disk_Backup& disk_backup, const Blocks& blocks)
    : disk_backup_(disk_backup), blocks_(blocks)
  {
  }
  Chunk_Backup(const Chunk_Backup&) = delete;
  Chunk_Backup& operator=(const Chunk_Backup&) = delete;

  Task_Base::Error backup();
  bool backup_i();
  void reset_state();
  bool retriable() const;
  std::uint64_t size() const;

  int id() const { return id_; }
  void id(int v) { id_ = v; }
  bool succeeded() const { return succeeded_; }
  std::uint64_t storaged_size() const { return storaged_size_; }
  std::uint64_t reported_size() const { return reported_size_; }
  Disk_Backup& disk_backup() const { return disk_backup_; }
  VM_Backup& vm_backup() const;

private:
  // Whether the chunk may write its place: false (logged) when the place holds an image of
  // another set, which no attempt may replace (refused_), or when it cannot be looked at.
  // own_earlier: an image of this run's set lies there.
  bool check_place_i(const std::string& location, bool& own_earlier);

  bool succeeded_ = false;
  bool refused_ = false;  // another set's image holds the place: no retry can succeed
  int id_ = 0;
  std::size_t retry_times_ = 0;
  std::string failure_;  // why the last run failed, for the retry's log line
  Retried_Attempts retried_;  // a later success withdraws their errors
  std::uint64_t storaged_size_ = 0;
  std::uint64_t reported_size_ = 0;  // of the current attempt
  Disk_Backup& disk_backup_;
  const Blocks& blocks_;
};

} // namespace fusioncompute
