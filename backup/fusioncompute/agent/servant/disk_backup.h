#pragma once
// The backup of one disk of a VM backup. Abstract: each storage kind says how the changed blocks
// are learned (get_changed_blocks), how the disk is made readable (prepare, prepare_cleanup)
// and how it is read (make_reader). The base splits the changed blocks into partitions, writes
// one chunk image per partition (Chunk_Backup) on a chunk scheduler of its own, decides the
// disk task's result and retry (a retry that succeeds withdraws the errors of the attempts
// before), and adds up the disk's sizes.
//
// Kinds: NFS_Disk_Backup (every storage type but the two below); DSWare and FusionOne plug in
// through the factories of disk_backup_kinds.h.
//
// Order of calls: make -> get_changed_blocks -> prepare (VM's thread) -> backup as a disk task
// (disk worker; its chunks on chunk workers) -> prepare_cleanup (VM's thread) -> destruction.
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/vm_backup_param.h"
#include "backup/fusioncompute/agent/common/volume.h"
#include "backup/fusioncompute/agent/servant/first_error_log.h"
#include "backup/models/task/task_base.h"
#include "backup/qorv/mmap_buffer.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/partition_blocks.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

template <class P>
class Thread_Task_Scheduler;

namespace fusioncompute {

class VM_Backup;
class Chunk_Backup;

class Disk_Backup {
public:
  // Reads the disk's bytes for one chunk run; owns the read buffer. One reader per chunk run,
  // used by that chunk's thread only (a reader that reads ahead has a thread of its own).
  class Disk_Reader {
  public:
    explicit Disk_Reader(Disk_Backup& disk_backup) : disk_backup_(disk_backup) {}
    virtual ~Disk_Reader();
    Disk_Reader(const Disk_Reader&) = delete;
    Disk_Reader& operator=(const Disk_Reader&) = delete;

    // Points out at the disk's bytes from offset on and answers how many (1..maxlen); 0 or less
    // when nothing was read.
    virtual ssize_t read(void*& out, unsigned long long maxlen, long long offset) = 0;
    // Told the ranges the chunk will read, in order, in reads of at most unit bytes: a reader
    // may read them ahead of the asking. Reads off that plan still answer what they ask.
    virtual void read_ahead(const std::vector<Block>& ranges, std::uint64_t unit);

    // The length a read may fill: the buffer is made by the first call (min(maxlen,
    // buffer_size())) and limits every later one; 0 when there is no buffer.
    unsigned long long init_buf(unsigned long long maxlen);
    const VM_Backup_Param& param() const;
    Disk_Backup& disk_backup() const { return disk_backup_; }

  protected:
    Disk_Backup& disk_backup_;
    mmap_buffer buf_;
  };

  using Chunk_ptr = std::shared_ptr<Chunk_Backup>;
  using Chunks = std::vector<Chunk_ptr>;

  // Largest read buffer a disk reader maps, whatever the read unit and the block size.
  static constexpr std::size_t MAX_READ_BUFFER = 64u << 20;

  // The kind of disk backup for the volume's storage type; empty when none could be made.
  static std::unique_ptr<Disk_Backup> make(VM_Backup& vm_backup, Volume_var disk);

  Disk_Backup(VM_Backup& vm_backup, Volume_var disk);
  virtual ~Disk_Backup();
  Disk_Backup(const Disk_Backup&) = delete;
  Disk_Backup& operator=(const Disk_Backup&) = delete;

  // The disk task: one run of backup_i, its retry, the VM's countdown.
  Task_Base::Error backup();

  virtual bool backup_i();
  virtual bool prepare() = 0;
  virtual bool get_changed_blocks() = 0;
  virtual bool prepare_cleanup() { return true; }
  virtual std::unique_ptr<Disk_Reader> make_reader() = 0;

  void reset_state();
  bool retriable() const;

  // The client IO of chunk id, connected to the pool and open for writing; empty on failure.
  // Its publishing replaces nothing at the chunk's place: with replace_own (an image of this
  // run's set lies there, an earlier attempt at the piece) the job's "overwrite" option decides
  // whether that image is replaced.
  std::unique_ptr<Client_IO_Ex> make_io(int id, bool replace_own);
  // Where chunk id lies below the pool's host folder:
  // "<def id>/<run id>/<vm uuid>/<volume uuid>/<n><suffix>" (docs/storage.md, "Where pieces lie").
  std::string get_chunk_location(int id) const;
  std::string chunk_identity(const Chunk_ptr& chunk) const;
  int get_index_of(const Chunk_ptr& chunk) const;

  void init_chunks();
  bool enqueue_chunks(Thread_Task_Scheduler<Chunk_Backup>& scheduler);
  bool all_chunks_succeeded() const;

  std::uint64_t size() const;
  std::uint64_t storaged_size() const;
  std::uint64_t source_size() const;
  std::size_t buffer_size() const;
  bool is_subsequent_backup() const;

  Volume_var disk() const { return disk_; }
  VM_Backup& vm_backup() const { return vm_backup_; }
  FusionCompute_VCenter& vcenter() const;
  const VM_Backup_Param& param() const;
  const std::string& name() const { return disk_->name; }
  const std::string& uuid() const { return disk_->uuid; }
  bool independent() const { return disk_->indep; }
  bool succeeded() const { return succeeded_; }
  std::size_t block_size() const { return block_size_; }
  const Chunks& chunks() const { return chunks_; }
  const Partitions& partitions() const { return partitions_; }

protected:
  // The VM's name and uuid for messages.
  const char* vm_name() const;
  const char* vm_uuid() const;

  bool succeeded_ = false;
  std::size_t retry_times_ = 0;
  Retried_Attempts retried_;  // a later success withdraws their errors
  std::size_t block_size_ = 2097152;
  VM_Backup& vm_backup_;
  Volume_var disk_;
  Partitions partitions_;
  Chunks chunks_;
};

} // namespace fusioncompute
