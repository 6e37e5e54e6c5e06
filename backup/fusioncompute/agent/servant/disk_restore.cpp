/*
 * Restores one disk of a VM from its backup sets. make picks a storage kind, treating unknown
 * types as NFS, and add_piece files each backup piece into chunks_ by set order. The first list is
 * the one held_by_full_set reads as the full set. restore runs restore_i and then counts the disk
 * off with the VM. restore_i first zeroes what the full set does not hold when the target may
 * already hold data, then restores each set in order on a chunk scheduler of its own, and ends
 * with finish. finished_ and chunks_ together decide succeeded.
 */
#include "backup/fusioncompute/agent/servant/disk_restore.h"

#include "backup/fusioncompute/agent/common/fusioncompute_def.h"
#include "backup/fusioncompute/agent/servant/chunk_restore.h"
#include "backup/fusioncompute/agent/servant/disk_restore_kinds.h"
#include "backup/fusioncompute/agent/servant/nfs_disk_restore.h"
#include "backup/fusioncompute/agent/servant/vm_restore.h"
#include "backup/models/task/thread_task_scheduler.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/mmap_buffer.h"
#include "backup/qorv/string_format.h"
#include "platform/client_io/image_block_reader.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <new>

namespace fusioncompute {

// ---- Disk_Writer -------------------------------------------------------------------------------

Disk_Restore::Disk_Writer::~Disk_Writer() = default;

const VM_Restore_Param& Disk_Restore::Disk_Writer::param() const
{
  return disk_restore_.param();
}

// The writer shares the whole VM restore's stop flag, so a stop raised anywhere in the VM ends the
// writes of this disk too.
bool Disk_Restore::Disk_Writer::is_stopped() const
{
  return disk_restore_.vm_restore().is_stopped();
}

// ---- Disk_Restore ------------------------------------------------------------------------------

std::unique_ptr<Disk_Restore> Disk_Restore::make(VM_Restore& vm_restore,
                                                 const FusionCompute_Backup_Set::Volume& bset_vol,
                                                 const Volume& disk)
{
  Disk_Backup_Type kind = str_to_disk_backup_type(disk.storage_type.c_str());
  // An unknown storage type is logged and then restored as NFS, the same kind the default case of
  // the switch picks.
  if (kind == UNKNOWN) {
    ACE_ERROR((LM_ERROR,
               "Unknown FusionCompute disk storage type '%s' of disk %s(%s). It will be treat as a NFS disk.\n",
               disk.storage_type.c_str(), disk.name.c_str(), bset_vol.urn.c_str()));
    kind = NFS;
  }
  switch (kind) {
  case DSWARE:
    return make_dsware_disk_restore(vm_restore, bset_vol);
  case FUSIONONE:
    return make_fusionone_disk_restore(vm_restore, bset_vol);
  default:
    // The nothrow allocation answers an empty pointer when memory runs out.
    return std::unique_ptr<Disk_Restore>(new (std::nothrow) NFS_Disk_Restore(vm_restore, bset_vol));
  }
}

Disk_Restore::Disk_Restore(VM_Restore& vm_restore, const FusionCompute_Backup_Set::Volume& vol)
  : vm_restore_(vm_restore), vol_(vol)
{
}

Disk_Restore::~Disk_Restore() = default;

std::size_t Disk_Restore::block_size() const
{
  // The volume's stored block_size is scaled by 8; a stored 262144 gives 2097152.
  return static_cast<std::size_t>(vol_.block_size) * 8;
}

const VM_Restore_Param& Disk_Restore::param() const
{
  return vm_restore_.param();
}

const FusionCompute_VM& Disk_Restore::vm() const
{
  return vm_restore_.vm();
}

const char* Disk_Restore::vm_name() const
{
  return vm_restore_.vm().name().c_str();
}

const char* Disk_Restore::vm_uuid() const
{
  return vm_restore_.vm().uuid().c_str();
}

const FusionCompute_Backup_Set* Disk_Restore::bset(std::size_t order) const
{
  const VM_Restore::Backup_Sets& sets = vm_restore_.bsets();
  // An order past the known sets answers null, which restore_set turns into a failure.
  return order < sets.size() ? &sets[order] : nullptr;
}

void Disk_Restore::add_piece(const Backup_Piece& piece, std::size_t order)
{
  // Grows chunks_ so that index order exists; the sets skipped over stay empty lists. The first
  // piece of order 2 added to an empty chunks_ makes three lists, of which orders 0 and 1 are
  // empty.
  if (chunks_.size() < order + 1)
    chunks_.resize(order + 1);
  Chunks& list = chunks_[order];
  Chunk_Restore_var c = std::make_shared<Chunk_Restore>(order, piece, *this);
  // Ids count from 0 within each set, so two sets may hold chunks with the same id.
  c->id(list.size());
  list.push_back(std::move(c));
}

std::string Disk_Restore::chunk_identity(std::size_t order, const Chunk_Restore& chunk) const
{
  // The set order is part of the name because chunk ids repeat across sets.
  return string_sprintf("@Chunk[%zu] %s-%s-%zu", order, name().c_str(), uuid().c_str(), chunk.id());
}

bool Disk_Restore::enqueue_chunks(Thread_Task_Scheduler<Chunk_Restore>& scheduler,
                                  std::size_t order, const Chunks& chunks)
{
  for (const Chunk_Restore_var& c : chunks) {
    // Null entries are skipped here, counted as succeeded, and left out of the sizes.
    if (!c)
      continue;
    const std::string identity = chunk_identity(order, *c);
    // Each chunk is its own owner: tasks of one owner go out one per scheduler pass, and the
    // chunks of one set should all start at once, up to the worker count.
    if (!scheduler.enqueue_task(c, identity.c_str(), 0, identity.c_str(), nullptr))
      return false;
  }
  return true;
}

bool Disk_Restore::all_chunks_succeeded(const Chunks& chunks)
{
  return std::all_of(chunks.begin(), chunks.end(),
                     [](const Chunk_Restore_var& c) { return !c || c->succeeded(); });
}

bool Disk_Restore::succeeded() const
{
  // finished_ is set only at the end of a full restore_i, so this stays false before any restore
  // and after a failed or stopped one, whatever the chunks say.
  return finished_ && std::all_of(chunks_.begin(), chunks_.end(),
                                  [](const Chunks& l) { return all_chunks_succeeded(l); });
}

Task_Base::Error Disk_Restore::restore()
{
  // There is no retry at the disk level here: one run of restore_i decides the outcome.
  const bool ok = restore_i();
  // The count and countdown happen whatever ok is, so the VM's countdown is reached by every disk;
  // a failed restore or a false countdown stops the whole VM restore.
  vm_restore_.add_processed_volume();
  // The countdown publishes this disk's outcome to the disk that runs the VM's finishing step.
  const bool c = vm_restore_.countdown();
  if (ok && c)
    return Task_Base::CODE_SUCCESS;
  vm_restore_.stop();
  return Task_Base::CODE_FAILED;
}

bool Disk_Restore::restore_i()
{
  // Cleared first so that a rerun which fails leaves succeeded false.
  finished_ = false;
  // Zeroing must come before the sets are written: done afterwards, it would wipe blocks that
  // later sets restore outside the full set's ranges.
  if (!discard_unheld())
    return false;
  // Sets go in order, so a later set's blocks land over an earlier set's; the first set that fails
  // ends the disk.
  for (std::size_t i = 0; i < chunks_.size(); ++i)
    if (!restore_set(i, chunks_[i]))
      return false;
  // A stop seen after the last set skips finish and leaves finished_ false.
  if (vm_restore_.is_stopped()) {
    ACE_DEBUG((LM_INFO, "The restore of disk %s(%s) of VM %s(%s) is stopped.\n", name().c_str(),
               uuid().c_str(), vm_name(), vm_uuid()));
    return false;
  }
  if (!finish()) {
    ACE_ERROR((LM_ERROR, "Failed to finish the writes to disk %s(%s) of VM %s(%s).\n",
               name().c_str(), uuid().c_str(), vm_name(), vm_uuid()));
    return false;
  }
  log_zeros_left_out();
  finished_ = true;
  return true;
}

bool Disk_Restore::reads_as_zeros_before(std::size_t order) const
{
  // True only when the target starts without data and every set before order has no chunks, so
  // nothing has been written there yet; order 0 on such a target answers true.
  if (vm_restore_.target_may_hold_data())
    return false;
  for (std::size_t i = 0; i < order && i < chunks_.size(); ++i)
    if (!chunks_[i].empty())
      return false;
  return true;
}

std::uint64_t Disk_Restore::zeros_left_out() const
{
  std::uint64_t n = 0;
  for (const Chunks& l : chunks_)
    for (const Chunk_Restore_var& c : l)
      if (c)
        n += c->zeros_left_out();
  return n;
}

void Disk_Restore::log_zeros_left_out() const
{
  const std::uint64_t n = zeros_left_out();
  if (n > 0)
    ACE_DEBUG((LM_INFO, "Left %Q bytes of zeros unwritten on the new disk %s(%s) of VM %s(%s): it reads as zeros there already.\n",
               static_cast<unsigned long long>(n), name().c_str(), uuid().c_str(), vm_name(),
               vm_uuid()));
}

bool Disk_Restore::restore_set(std::size_t order, const Chunks& list)
{
  // A missing set fails the disk, while a set that holds no piece of this disk passes.
  const FusionCompute_Backup_Set* set = bset(order);
  QORV_CHECK_NULL(set, false);
  if (list.empty()) {
    ACE_DEBUG((LM_DEBUG, "The bset %s(%s) holds nothing of the disk %s(%s) of VM %s(%s).\n",
               set->name.c_str(), set->uuid.c_str(), name().c_str(), uuid().c_str(), vm_name(),
               vm_uuid()));
    return true;
  }
  Thread_Task_Scheduler<Chunk_Restore> scheduler(1024);
  VM_Restore& vm = vm_restore_;
  scheduler.register_stop_callback([&vm] { return vm.is_stopped(); });
  bool ok = scheduler.enable_retry(param().retry_.max_retries,
                                   static_cast<unsigned int>(param().max_seconds_retry_));
  // One thread unless the kind supports parallel restore; otherwise min(chunks, workers_per_disk),
  // so 3 chunks with 8 workers per disk give 3 threads.
  const int threads =
    support_parallel_restore()
      ? static_cast<int>(std::min<long long>(static_cast<long long>(list.size()),
                                             param().parallelism_.workers_per_disk))
      : 1;
  // Skipped when enable_retry fails, and then nothing of the set is written.
  if (ok)
    vm_restore_.note_writing();
  // Each step runs only when every step before it succeeded, and the chunks' own results come
  // last.
  ok = ok && enqueue_chunks(scheduler, order, list) &&
       scheduler.activate(threads,
                          [](const Chunk_Restore_var& c) { return c->restore(); }) &&
       scheduler.wait() && all_chunks_succeeded(list);
  if (!ok)
    ACE_ERROR((LM_ERROR, "Failed to restore the bset %s(%s) of the disk %s(%s) of VM %s(%s).\n",
               set->name.c_str(), set->uuid.c_str(), name().c_str(), uuid().c_str(), vm_name(),
               vm_uuid()));
  return ok;
}

// ---- clearing what the full set does not hold --------------------------------------------------

std::uint64_t Disk_Restore::restorable_size() const
{
  // With no target volume the limit is 0, and then complement leaves nothing to clear.
  const std::shared_ptr<const Volume> target = vm_restore_.volume(uuid());
  if (!target)
    return 0;
  // A negative quantity counts as 0. Quantity 10 gives 10 << 30 = 10737418240 bytes, and a target
  // of 8589934592 bytes caps the result at that.
  const std::uint64_t source = static_cast<std::uint64_t>(std::max(vol_.quantity, 0)) << 30;
  return std::min(source, target->size());
}

bool Disk_Restore::held_by_full_set(Blocks& held)
{
  held.clear();
  if (!chunks_.empty()) {
    for (const Chunk_Restore_var& c : chunks_.front()) {
      // Every piece of the full set must open and pass check_owner; any single failure fails the
      // whole clearing.
      std::unique_ptr<Client_IO_Ex> io = vm_restore_.make_io(c->pool_uuid());
      const std::string path = c->piece_path();
      if (!io || !io->open(path, Client_IO::OPEN_READ, 0, 0)) {
        ACE_ERROR((LM_ERROR, "Failed to open piece '%s' of disk %s(%s) of VM %s(%s) for reading: %s\n",
                   path.c_str(), name().c_str(), uuid().c_str(), vm_name(), vm_uuid(),
                   io ? io->error_text() : "no IO"));
        return false;
      }
      Image_Block_Reader::Info info;
      const bool ok = c->check_owner(*io, path, info);
      io->close();
      if (!ok)
        return false;
      held.insert(held.end(), info.ranges.begin(), info.ranges.end());
    }
  }
  // Sorts by offset and then merges ranges that overlap or touch, dropping empty ones:
  // {0,4},{4,2},{10,1} become {0,6},{10,1}.
  std::sort(held.begin(), held.end(),
            [](const Block& a, const Block& b) { return a.offset < b.offset; });
  Blocks merged;
  for (const Block& b : held) {
    if (b.length == 0)
      continue;
    // The >= makes a range that starts exactly where the last one ends extend it.
    if (!merged.empty() && merged.back().offset + merged.back().length >= b.offset)
      merged.back().length =
        std::max(merged.back().offset + merged.back().length, b.offset + b.length) -
        merged.back().offset;
    else
      merged.push_back(b);
  }
  held = std::move(merged);
  return true;
}

// Answers the gaps below limit between sorted, merged ranges. Held {0,6},{10,1} with limit 16
// gives {6,4} and {11,5}; a held range that reaches past the limit is clipped at it.
Blocks Disk_Restore::complement(const Blocks& held, std::uint64_t limit)
{
  Blocks out;
  std::uint64_t at = 0;
  for (const Block& b : held) {
    if (at >= limit)
      break;
    if (b.offset > at)
      out.push_back(Block{at, std::min<std::uint64_t>(b.offset, limit) - at});
    at = std::max<std::uint64_t>(at, b.offset + b.length);
  }
  if (at < limit)
    out.push_back(Block{at, limit - at});
  return out;
}

bool Disk_Restore::discard_unheld()
{
  // A target that cannot hold data has nothing to clear.
  if (!vm_restore_.target_may_hold_data())
    return true;
  Blocks held;
  if (!held_by_full_set(held))
    return false;
  const Blocks ranges = complement(held, restorable_size());
  std::uint64_t bytes = 0;
  for (const Block& b : ranges)
    bytes += b.length;
  ACE_DEBUG((LM_INFO,
             "Clearing %Q bytes in %B ranges of disk %s(%s) of VM %s(%s) that the full backup set does not hold.\n",
             static_cast<unsigned long long>(bytes), ranges.size(), name().c_str(), uuid().c_str(),
             vm_name(), vm_uuid()));
  // note_writing is called only when there is something to zero.
  if (!ranges.empty())
    vm_restore_.note_writing();
  if (discard(ranges))
    return true;
  ACE_ERROR((LM_ERROR, "Failed to clear the ranges of disk %s(%s) of VM %s(%s) that the full backup set does not hold.\n",
             name().c_str(), uuid().c_str(), vm_name(), vm_uuid()));
  return false;
}

bool Disk_Restore::discard(const Blocks& ranges)
{
  // With nothing to clear, no writer is made.
  if (ranges.empty())
    return true;
  std::unique_ptr<Disk_Writer> writer = make_writer();
  QORV_CHECK_NULL(writer.get(), false);
  std::uint64_t longest = 0;
  for (const Block& b : ranges)
    longest = std::max<std::uint64_t>(longest, b.length);
  // The buffer is as long as the longest range, capped at DISCARD_BUFFER, and longer ranges are
  // written in buffer-sized steps: a range three buffers long takes three writes.
  mmap_buffer zeros;  // anonymous pages read as zeros
  if (!zeros.alloc(static_cast<std::size_t>(std::min<std::uint64_t>(longest, DISCARD_BUFFER)))) {
    ACE_ERROR((LM_ERROR, "Failed to allocate a buffer of zeros for disk %s(%s).\n", name().c_str(),
               uuid().c_str()));
    return false;
  }
  for (const Block& b : ranges) {
    for (std::uint64_t done = 0; done < b.length;) {
      // The stop is checked before each write, so a stop ends the clearing within one buffer's
      // write.
      if (vm_restore_.is_stopped())
        return false;
      const std::uint64_t n = std::min<std::uint64_t>(b.length - done, zeros.size());
      if (!writer->write(zeros.buff(), n, static_cast<off64_t>(b.offset + done)))
        return false;
      done += n;
    }
  }
  // The writer's close decides the result, so an error reported only on close still fails the
  // clearing.
  return writer->close();
}

// ---- sizes -------------------------------------------------------------------------------------

std::uint64_t Disk_Restore::source_size() const
{
  const std::shared_ptr<const Volume> target = vm_restore_.volume(uuid());
  // The size comes from the target volume's quantity, with a negative quantity taken as 0 and a
  // missing target as 0.
  return target ? static_cast<std::uint64_t>(std::max(target->quantity, 0)) << 30 : 0;
}

std::uint64_t Disk_Restore::storaged_size() const
{
  std::uint64_t n = 0;
  // Adds up the stored sizes of the chunks of every set, skipping null entries.
  for (const Chunks& l : chunks_)
    for (const Chunk_Restore_var& c : l)
      if (c)
        n += c->storaged_size();
  return n;
}

} // namespace fusioncompute
