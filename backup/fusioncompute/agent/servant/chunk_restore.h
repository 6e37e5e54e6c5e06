#pragma once
// Restores one backup piece (one chunk image) of a disk: reads the image from its storage pool
// and hands every stored range to the disk's writer at its disk offset. The task body of the
// disk's chunk scheduler for one backup set. A failed run is retried within the VM's retry
// settings: the pieces of one set hold disjoint ranges, so writing a piece again is safe. The
// bytes a failed run reported as progress are taken back before the retry, and once a run
// succeeds, the errors of the failed ones are no reason for the restore to give.
#include "backup/fusioncompute/agent/servant/first_error_log.h"
#include "backup/models/task/task_base.h"
#include "platform/client_io/image_block_reader.h"
#include "platform/catalog/backup_set.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class FusionCompute_Backup_Set;

namespace fusioncompute {

// The disk bytes looked at together when zeros are left out of a write: a unit of the disk (from
// a multiple of it) that holds only zeros is not written.
constexpr std::uint64_t ZERO_UNIT = 64 * 1024;

// True when the n bytes at p are all zero.
bool all_zeros(const char* p, std::size_t n);

// Hands `write` the parts of the range (len bytes at buf, for disk offset `offset`) that hold
// data, in order: the range is cut at multiples of `unit` of the disk, parts of only zeros are
// left out and neighbouring parts with data are joined into one write. Answers false as soon as
// a write does; *skipped (when given) gets the bytes left out.
using Range_Write = std::function<bool(const char* buf, std::uint64_t len, std::uint64_t offset)>;
bool write_data_runs(const char* buf, std::uint64_t len, std::uint64_t offset, std::uint64_t unit,
                     const Range_Write& write, std::uint64_t* skipped = nullptr);

class Disk_Restore;
class VM_Restore;
class FusionCompute_VM;

class Chunk_Restore {
public:
  Chunk_Restore(std::size_t order, const Backup_Piece& piece, Disk_Restore& disk_restore)
    : order_(order), piece_(piece), disk_restore_(disk_restore)
  {
  }
  Chunk_Restore(const Chunk_Restore&) = delete;
  Chunk_Restore& operator=(const Chunk_Restore&) = delete;

  // CODE_SUCCESS; CODE_FAILED_RETRY while retries are left and the VM is not stopped; else
  // CODE_FAILED.
  Task_Base::Error restore();
  // One run through `body` (restore_i, or the writer of a kind that writes a chunk its own way,
  // FusionOne) and its task result by the rule above.
  Task_Base::Error attempt(const std::function<bool()>& body);
  // The task result of the run `run` that ended `ok`, by the rule above.
  Task_Base::Error settle(bool ok, const Error_Attempt& run);
  bool restore_i();
  bool retriable() const;
  // Forgets a failed run: its progress is taken back.
  void reset_state();

  std::size_t id() const { return id_; }
  void id(std::size_t v) { id_ = v; }
  std::size_t order() const { return order_; }
  std::size_t retry_times() const { return retry_times_; }
  std::uint64_t storaged_size() const { return storaged_size_; }
  void storaged_size(std::uint64_t v) { storaged_size_ = v; }
  // Bytes of zeros the run left unwritten (a disk that reads as zeros already); read once the
  // chunk has ended.
  std::uint64_t zeros_left_out() const { return zeros_left_out_; }
  void add_zeros_left_out(std::uint64_t n) { zeros_left_out_ += n; }
  bool succeeded() const { return succeeded_; }
  void succeeded(bool v) { succeeded_ = v; }
  const Backup_Piece& piece() const { return piece_; }

  const FusionCompute_VM& vm() const;
  const FusionCompute_Backup_Set* bset() const;
  Disk_Restore& disk_restore() { return disk_restore_; }
  const Disk_Restore& disk_restore() const { return disk_restore_; }
  VM_Restore& vm_restore();
  const VM_Restore& vm_restore() const;

  // The pool to read the piece from: the request's pool, else the set's source pool.
  std::string pool_uuid() const;
  // The image's path in the pool: the set's "uri" and the piece's "path".
  std::string piece_path() const;
  // Reads the ranges of the piece open in `io` and checks that its header names this chunk's
  // set; false (logged: the piece and both sets) otherwise, and a piece of another set is not
  // tried again.
  bool check_owner(Client_IO& io, const std::string& path, Image_Block_Reader::Info& info);

private:
  bool succeeded_ = false;
  bool foreign_ = false;  // the piece is another set's
  std::size_t order_;
  std::size_t id_ = 0;
  std::size_t retry_times_ = 0;
  Retried_Attempts retried_;  // a later success withdraws their errors
  std::uint64_t storaged_size_ = 0;
  std::uint64_t reported_size_ = 0;  // progress reported by the current run
  std::uint64_t zeros_left_out_ = 0;  // by the current run's writer (one thread at a time)
  const Backup_Piece& piece_;
  Disk_Restore& disk_restore_;
};

} // namespace fusioncompute
