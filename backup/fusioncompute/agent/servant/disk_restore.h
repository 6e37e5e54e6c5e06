#pragma once
// The restore of one disk of a VM restore. Abstract: each storage kind says how the target disk
// is made writable (prepare), how ranges are written (make_writer), how unheld ranges are
// cleared (discard) and how the disk is closed (finish). The base replays the disk's pieces
// backup set by backup set, oldest first, each set's chunks on a chunk scheduler of its own, and
// decides the disk task's result.
//
//   make (VM's thread) -> add_piece... -> prepare (VM's thread)
//   restore as a disk task (disk worker):
//     [target may hold data] discard what the chain's full set does not hold
//     -> set 0, set 1, ... (chunks of one set on chunk workers, retried within the limits;
//        on a disk the restore job created, the first set that writes it leaves its zeros out)
//     -> finish (every write of the disk confirmed)
//   release (VM's thread, after the disk tasks) -> destruction with the VM restore
//
// Kinds: NFS_Disk_Restore (every storage type but the two below); DSWare and FusionOne plug in
// through the factories of disk_restore_kinds.h and override what they do differently
// (FusionOne: restore_i with its own chunk body, discard through the image).
#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"
#include "backup/fusioncompute/agent/common/vm_restore_param.h"
#include "backup/fusioncompute/agent/common/volume.h"
#include "backup/models/task/task_base.h"
#include "platform/client_io/block.h"
#include "platform/client_io/data_buffer.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

template <class P>
class Thread_Task_Scheduler;

namespace fusioncompute {

class VM_Restore;
class Chunk_Restore;

class Disk_Restore {
public:
  // Writes ranges into the target disk. One writer per chunk run (and one for the discard),
  // used by one thread at a time: the run's, or its write pipeline's (write_buffers).
  class Disk_Writer {
  public:
    explicit Disk_Writer(Disk_Restore& disk_restore) : disk_restore_(disk_restore) {}
    virtual ~Disk_Writer();
    Disk_Writer(const Disk_Writer&) = delete;
    Disk_Writer& operator=(const Disk_Writer&) = delete;

    // True when all buf_len bytes were written at offset (or taken by a buffer that close()
    // writes out).
    virtual bool write(const void* buf, std::uint64_t buf_len, off64_t offset) = 0;
    // Writes out and releases what the writer holds; true only when every byte it took is on
    // the disk. A chunk counts as restored only after this.
    virtual bool close() { return true; }

    const VM_Restore_Param& param() const;
    bool is_stopped() const;

  protected:
    Disk_Restore& disk_restore_;
  };

  using Chunk_Restore_var = std::shared_ptr<Chunk_Restore>;
  using Chunks = std::vector<Chunk_Restore_var>;
  using Ordered_Chunks = std::vector<Chunks>;

  // Largest write the discard makes at a time.
  static constexpr std::size_t DISCARD_BUFFER = 8u << 20;

  // The restorer of the target disk's storage kind; empty when none could be made.
  static std::unique_ptr<Disk_Restore> make(VM_Restore& vm_restore,
                                            const FusionCompute_Backup_Set::Volume& bset_vol,
                                            const Volume& disk);

  Disk_Restore(VM_Restore& vm_restore, const FusionCompute_Backup_Set::Volume& vol);
  virtual ~Disk_Restore();
  Disk_Restore(const Disk_Restore&) = delete;
  Disk_Restore& operator=(const Disk_Restore&) = delete;

  // Chunks of one set run on several threads at once.
  virtual bool support_parallel_restore() const { return true; }
  // The unit in which chunk images are read and handed to the writer.
  virtual std::size_t block_size() const;
  // Ranges a chunk may hold in buffers while its writer writes the one before on a thread of
  // its own (0: the reading thread writes).
  virtual std::size_t write_buffers() const { return 0; }
  // The write pipelines' buffers, kept from chunk to chunk (only kinds whose chunks run one at a
  // time have write buffers).
  std::vector<client_io::Data_Buffer>& write_buffer_store() { return write_buffer_store_; }
  // The disk task: restore_i, progress, the VM's countdown.
  Task_Base::Error restore();
  virtual bool restore_i();
  virtual bool prepare() = 0;
  virtual std::unique_ptr<Disk_Writer> make_writer() { return nullptr; }
  // Makes the ranges read as zeros. The base writes zeros through a writer; kinds with a
  // cheaper way (discard, write-zeroes) override it.
  virtual bool discard(const Blocks& ranges);
  // Ends the disk's writes; true only when every write is known to have reached the disk.
  virtual bool finish() { return true; }
  // Gives back what prepare took on the platform (resources, attachments), before the VM is
  // powered on or deleted; false when something could not be given back (logged).
  virtual bool release() { return true; }

  void add_piece(const Backup_Piece& piece, std::size_t order);
  bool enqueue_chunks(Thread_Task_Scheduler<Chunk_Restore>& scheduler, std::size_t order,
                      const Chunks& chunks);
  std::string chunk_identity(std::size_t order, const Chunk_Restore& chunk) const;
  static bool all_chunks_succeeded(const Chunks& chunks);
  // restore_i ran to its end and every chunk of every set was restored.
  bool succeeded() const;

  // The ranges of the disk that the chain's full set holds, read from its images' range
  // tables (sorted, merged); false when an image cannot be read.
  bool held_by_full_set(Blocks& held);
  // [0, limit) without the held ranges.
  static Blocks complement(const Blocks& held, std::uint64_t limit);
  // Bytes of the disk that a restore can make equal to the source: the smaller of the backed-up
  // and the target volume.
  std::uint64_t restorable_size() const;
  // The disk still reads as zeros wherever the set `order` writes: the restore job created it
  // (a new volume reads as zeros on every storage kind) and no earlier set of the chain wrote
  // to it. Ranges of zeros need no write then. Never on a disk that existed before (an original
  // restore), whose old bytes must be overwritten with the backup's zeros.
  bool reads_as_zeros_before(std::size_t order) const;
  // Bytes of zeros the chunks left unwritten, once they have ended.
  std::uint64_t zeros_left_out() const;

  std::uint64_t source_size() const;
  std::uint64_t storaged_size() const;

  const std::string& name() const { return vol_.name; }
  const std::string& uuid() const { return vol_.uuid; }
  const FusionCompute_Backup_Set::Volume& bset_volume() const { return vol_; }
  const VM_Restore_Param& param() const;
  VM_Restore& vm_restore() { return vm_restore_; }
  const VM_Restore& vm_restore() const { return vm_restore_; }
  const FusionCompute_VM& vm() const;
  const FusionCompute_Backup_Set* bset(std::size_t order) const;
  const Ordered_Chunks& chunks() const { return chunks_; }

protected:
  const char* vm_name() const;
  const char* vm_uuid() const;
  // Restores one set's list of chunks on a chunk scheduler; false after logging.
  bool restore_set(std::size_t order, const Chunks& list);
  // Clears what the chain's full set does not hold, when the target may hold other data.
  bool discard_unheld();
  // One line on the zeros left out, when any were.
  void log_zeros_left_out() const;

  VM_Restore& vm_restore_;
  const FusionCompute_Backup_Set::Volume& vol_;
  Ordered_Chunks chunks_;
  bool finished_ = false;  // restore_i ran every step and finish confirmed the writes
  std::vector<client_io::Data_Buffer> write_buffer_store_;
};

} // namespace fusioncompute
