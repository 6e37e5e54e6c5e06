/*
 * Writes a disk's backup sets back onto its FusionOne RBD image. prepare validates the datastore's
 * Ceph user and configuration and builds the image URL without a snapshot, so writes land on the
 * live image. restore_i walks the sets in order. For each set it checks that the chunks' pieces
 * are disjoint and runs the chunks on a retrying thread scheduler. Each chunk attempt opens its
 * own Ceph client and image, streams the piece's blocks into the image (leaving zeros out where
 * the image already reads as zeros), and flushes. discard zeroes ranges through the same per-call
 * connection.
 */
#include "backup/fusioncompute/agent/servant/fusionone_disk_restore.h"

#include "backup/fusioncompute/agent/servant/chunk_restore.h"
#include "backup/fusioncompute/agent/servant/fusionone_disk_backup.h"
#include "backup/fusioncompute/agent/servant/vm_restore.h"
#include "backup/models/task/thread_task_scheduler.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/scoped_deleter.h"
#include "platform/ceph/ceph_client.h"
#include "platform/client_io/image_block_reader.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cstring>

namespace fusioncompute {

FusionOne_Disk_Restore::~FusionOne_Disk_Restore() = default;

bool FusionOne_Disk_Restore::prepare()
{
  // The volume comes from the restore by uuid; its storage row is looked up by datastore URN.
  const std::shared_ptr<const Volume> disk = vm_restore_.volume(uuid());
  QORV_CHECK_NULL(disk.get(), false);
  const FusionCompute_Storage_Base* const storage = vm_restore_.get_storage(disk->datastore_urn);
  if (storage == nullptr) {
    ACE_ERROR((LM_ERROR,
               "Can't restore VM %s(%s): its datastor '%s' was not registered. Please check datastor registration.\n",
               disk->name.c_str(), disk->uuid.c_str(), disk->datastore_urn.c_str()));
    return false;
  }
  std::string why;
  if (!check_ceph_storage(storage->username, storage->config_file_path, why)) {
    ACE_ERROR((LM_ERROR, "Refused the Ceph storage %s of disk %s(%s): %s.\n", storage->urn.c_str(),
               disk->name.c_str(), disk->uuid.c_str(), why.c_str()));
    return false;
  }
  // An empty snapshot gives the image itself.
  img_url_ = rbd_image_url(disk->volume_url, std::string());
  if (img_url_.empty()) {
    ACE_ERROR((LM_ERROR, "Refused the RBD image '%s' of disk %s(%s) of VM %s(%s).\n",
               disk->volume_url.c_str(), disk->name.c_str(), disk->uuid.c_str(), vm_name(), vm_uuid()));
    return false;
  }
  // Only the user and configuration path are kept; every chunk and discard builds its own client
  // from them.
  opts_.client_id = storage->username;
  opts_.ceph_config_file_path = storage->config_file_path;
  ACE_DEBUG((LM_INFO, "The RBD url for disk %s(%s) of VM %s(%s) is %s.\n", name().c_str(),
             uuid().c_str(), vm_name(), vm_uuid(), img_url_.c_str()));
  return true;
}

bool FusionOne_Disk_Restore::open_image_(ceph::Ceph_Client& client, ceph::Ceph_Image& img) const
{
  // Short-circuits, so the first step that fails leaves its reason in the client's error text.
  return client.set_configs(opts_.ceph_configs, true) &&
         client.set_configs(opts_.ceph_config_file_path) && client.connect() &&
         client.open_image(img_url_, img, false);
}

// Gathers every range of every chunk's piece, tagged with the chunk id, then sorts by offset and
// compares each neighbouring pair. For example, chunk 3 holding [0, 8) and chunk 5 holding [4, 12)
// fails with [4, 8), since 4 < 8 and min(8, 12) = 8. Ranges of the same chunk may overlap.
bool FusionOne_Disk_Restore::pieces_disjoint(std::size_t order, const Chunks& list)
{
  std::vector<std::pair<Block, std::size_t>> ranges;
  for (const Chunk_Restore_var& c : list) {
    // Null entries are skipped here as they are nowhere written.
    if (!c)
      continue;
    std::unique_ptr<Client_IO_Ex> io = vm_restore_.make_io(c->pool_uuid());
    const std::string path = c->piece_path();
    Image_Block_Reader::Info info;
    if (!io || !io->open(path, Client_IO::OPEN_READ, 0, 0)) {
      ACE_ERROR((LM_ERROR, "Failed to read the ranges of piece '%s' of disk %s(%s) of VM %s(%s): %s\n",
                 path.c_str(), name().c_str(), uuid().c_str(), vm_name(), vm_uuid(),
                 io ? io->error_text() : "no IO"));
      return false;
    }
    // check_owner fills info.ranges; the piece is closed before its result is judged, so a failure
    // leaves nothing open.
    const bool ok = c->check_owner(*io, path, info);
    io->close();
    if (!ok)
      return false;
    for (const Block& b : info.ranges)
      ranges.emplace_back(b, c->id());
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const auto& a, const auto& b) { return a.first.offset < b.first.offset; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& prev = ranges[i - 1];
    const auto& cur = ranges[i];
    if (prev.second != cur.second && cur.first.offset < prev.first.end()) {
      const FusionCompute_Backup_Set* set = bset(order);
      ACE_ERROR((LM_ERROR,
                 "The chunks %B and %B of bset %s(%s) of the disk %s(%s) both hold [%Q %Q): they cannot be written at once.\n",
                 prev.second, cur.second, set ? set->name.c_str() : "", set ? set->uuid.c_str() : "",
                 name().c_str(), uuid().c_str(), static_cast<unsigned long long>(cur.first.offset),
                 static_cast<unsigned long long>(std::min(prev.first.end(), cur.first.end()))));
      return false;
    }
  }
  return true;
}

bool FusionOne_Disk_Restore::restore_i()
{
  // Reset first, so any early return reports the disk as unfinished.
  finished_ = false;
  if (!discard_unheld())
    return false;
  // Sets are written one after another, each fully waited for before the next starts.
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const Chunks& list = chunks_[i];
    const FusionCompute_Backup_Set* set = bset(i);
    QORV_CHECK_NULL(set, false);
    if (list.empty()) {
      ACE_DEBUG((LM_INFO, "Skip restoring the %d empty bset %s(%s) of the disk %s(%s) of VM %s(%s).\n",
                 static_cast<int>(i), set->name.c_str(), set->uuid.c_str(), name().c_str(),
                 uuid().c_str(), vm_name(), vm_uuid()));
      continue;
    }
    Thread_Task_Scheduler<Chunk_Restore> scheduler(1024);
    VM_Restore& vm = vm_restore_;
    scheduler.register_stop_callback([&vm] { return vm.is_stopped(); });
    // A failed chunk is retried like the other kinds' (the set's pieces are disjoint).
    const bool retry = scheduler.enable_retry(param().retry_.max_retries,
                                              static_cast<unsigned int>(param().max_seconds_retry_));
    // For example, 3 chunks and 8 workers per disk give 3 threads.
    const int threads = static_cast<int>(std::min<long long>(
      static_cast<long long>(list.size()), param().parallelism_.workers_per_disk));
    // Without retry, or with overlapping pieces, nothing of this set is written; note_writing is
    // reached only when both hold.
    const bool checked = retry && pieces_disjoint(i, list);
    if (checked)
      vm_restore_.note_writing();
    // Each step runs only if the previous one passed. Every chunk goes through its attempt
    // wrapper, and the set fails if any chunk did not succeed, even after the scheduler finished.
    const bool ok =
      checked && enqueue_chunks(scheduler, i, list) &&
      scheduler.activate(threads,
                         [this](const Chunk_Restore_var& c) { return c->attempt([&] { return restore_chunk(c); }); }) &&
      scheduler.wait() && all_chunks_succeeded(list);
    if (!ok) {
      ACE_ERROR((LM_ERROR, "Failed to restore the bset %s(%s) of the disk %s(%s) of VM %s(%s).\n",
                 set->name.c_str(), set->uuid.c_str(), name().c_str(), uuid().c_str(), vm_name(),
                 vm_uuid()));
      return false;
    }
  }
  // A stop after the last set still fails and leaves finished_ false.
  if (vm_restore_.is_stopped())
    return false;
  // Every chunk's writer flushed the image before its chunk counted.
  log_zeros_left_out();
  finished_ = true;
  return true;
}

bool FusionOne_Disk_Restore::restore_chunk(const Chunk_Restore_var& chunk)
{
  QORV_CHECK_NULL(chunk.get(), false);
  const std::shared_ptr<const Volume> disk = vm_restore_.volume(uuid());
  QORV_CHECK_NULL(disk.get(), false);
  bool ok = false;
  const FusionCompute_Backup_Set* set = chunk->bset();
  // Copied up front for the closing message, which runs after the chunk's other locals are gone.
  const std::string set_name = set ? set->name : std::string();
  const std::string set_uuid = set ? set->uuid : std::string();
  // Runs on every return, last of all, after the image and client are released; ok is true only
  // when the end of the method is reached.
  auto end = make_deleter([&] {
    chunk->succeeded(ok);
    if (ok)
      ACE_DEBUG((LM_INFO, "Succeeded to restore the chunk %d of bset %s(%s) of the disk %s(%s) of VM %s(%s).\n",
                 static_cast<int>(chunk->id()), set_name.c_str(), set_uuid.c_str(), name().c_str(),
                 uuid().c_str(), vm_name(), vm_uuid()));
    else
      ACE_ERROR((LM_ERROR, "Failed to restore the chunk %d of bset %s(%s) of the disk %s(%s) of VM %s(%s).\n",
                 static_cast<int>(chunk->id()), set_name.c_str(), set_uuid.c_str(), name().c_str(),
                 uuid().c_str(), vm_name(), vm_uuid()));
  });
  // A client per attempt, so concurrent chunks never share a connection.
  ceph::Ceph_Client client(opts_.client_id, true);
  ceph::Ceph_Image img;  // closed before the client goes (declared after it)
  if (!open_image_(client, img)) {
    ACE_ERROR((LM_ERROR, "Failed to open the RBD image '%s' of disk %s(%s) of VM %s(%s): %s.\n",
               img_url_.c_str(), name().c_str(), uuid().c_str(), vm_name(), vm_uuid(),
               client.error_text().c_str()));
    return false;
  }
  VM_Restore& vm = vm_restore_;
  // Bytes this attempt credited to progress; taking them back keeps a retried chunk from being
  // counted twice.
  std::uint64_t reported = 0;
  // What this attempt counted as progress is taken back when the chunk does not get written.
  auto take_back = make_deleter([&] {
    if (!ok)
      vm.take_back_progress(reported);
  });
  const std::string path = chunk->piece_path();
  ACE_DEBUG((LM_INFO, "The chunk[%B][%B] location of FusionOne disk %s(%s) restore is %s.\n",
             chunk->id(), chunk->order(), name().c_str(), uuid().c_str(), path.c_str()));
  std::unique_ptr<Client_IO_Ex> io = vm.make_io(chunk->pool_uuid());
  // A read waiting for the job's rate limit ends within a second of a cancel or a stop.
  if (io)
    io->set_cancel([&vm] { return vm.is_stopped(); });
  if (!io || !io->open(path, Client_IO::OPEN_READ, 0, 0)) {
    ACE_ERROR((LM_ERROR, "Failed to open piece '%s' of disk %s(%s) of VM %s(%s) for reading: %s\n",
               path.c_str(), name().c_str(), uuid().c_str(), vm_name(), vm_uuid(),
               io ? io->error_text() : "no IO"));
    return false;
  }
  Image_Block_Reader::Info info;
  // The piece must belong to this chunk; nothing has been written yet when this fails.
  if (!chunk->check_owner(*io, path, info)) {
    io->close();
    return false;
  }
  // Taken now, but recorded on the chunk only after a flushed write.
  const std::uint64_t size = io->stored_size();
  // A new image reads as zeros: the first set that writes it leaves its zeros out, so the image
  // stays thin.
  const bool skip_zeros = reads_as_zeros_before(chunk->order());
  int write_rc = 0;
  // A negative write result is kept in write_rc, so the failure message can tell an image refusal
  // from a read error.
  const Range_Write write_range = [&](const char* buf, std::uint64_t len, std::uint64_t off) {
    const ssize_t n = img.write(off, static_cast<std::size_t>(len), buf, 0);
    if (n >= 0)
      return true;
    write_rc = static_cast<int>(n);
    ACE_ERROR((LM_ERROR, "Failed to write the range [%Q %Q) of the RBD image '%s': %s.\n",
               static_cast<unsigned long long>(off), static_cast<unsigned long long>(off + len),
               img_url_.c_str(), std::strerror(static_cast<int>(-n))));
    return false;
  };
  // The callback is called per block-aligned span of the piece, and returning false ends the read
  // early, also on a stop.
  const bool read_ok = Image_Block_Reader::read_blocks_align(
    *io,
    [&](const char* buf, std::uint64_t len, std::int64_t off) {
      if (vm.is_stopped())
        return false;
      std::uint64_t skipped = 0;
      const bool written =
        skip_zeros ? write_data_runs(buf, len, static_cast<std::uint64_t>(off), ZERO_UNIT,
                                     write_range, &skipped)
                   : write_range(buf, len, static_cast<std::uint64_t>(off));
      if (!written)
        return false;
      chunk->add_zeros_left_out(skipped);
      // Progress counts the whole span, including the zeros that were left out.
      reported += len;
      vm.update_progress(len);
      return true;
    },
    static_cast<std::uint32_t>(block_size()));
  // The message names, in this order: a refused write, a read error, or the flush error.
  if (!read_ok || !img.flush()) {
    ACE_ERROR((LM_ERROR, "Failed to write piece '%s' into the RBD image '%s' of disk %s(%s) of VM %s(%s): %s\n",
               path.c_str(), img_url_.c_str(), disk->name.c_str(), disk->uuid.c_str(), vm_name(),
               vm_uuid(),
               !read_ok ? (write_rc != 0 ? "the image refused a write" : io->error_text())
                        : img.error_text().c_str()));
    io->close();
    return false;
  }
  io->close();
  ACE_DEBUG((LM_INFO, "The chunk size of FusionOne disk restore is %Q.\n",
             static_cast<unsigned long long>(size)));
  chunk->storaged_size(size);
  // Set last, so the progress take-back and the success report depend on every step above.
  ok = true;
  return true;
}

bool FusionOne_Disk_Restore::discard(const Blocks& ranges)
{
  // No ranges: succeeds without connecting to Ceph.
  if (ranges.empty())
    return true;
  ceph::Ceph_Client client(opts_.client_id, true);
  ceph::Ceph_Image img;
  if (!open_image_(client, img)) {
    ACE_ERROR((LM_ERROR, "Failed to open the RBD image '%s' of disk %s(%s) of VM %s(%s): %s.\n",
               img_url_.c_str(), name().c_str(), uuid().c_str(), vm_name(), vm_uuid(),
               client.error_text().c_str()));
    return false;
  }
  for (const Block& b : ranges) {
    // Checked between ranges, so a stop ends the clearing early and returns false without
    // flushing.
    if (vm_restore_.is_stopped())
      return false;
    // rc is a negative errno, hence strerror(-rc) below.
    const int rc = img.write_zeroes(b.offset, static_cast<std::size_t>(b.length));
    if (rc < 0) {
      ACE_ERROR((LM_ERROR, "Failed to clear the range [%Q %Q) of the RBD image '%s': %s.\n",
                 static_cast<unsigned long long>(b.offset), static_cast<unsigned long long>(b.end()),
                 img_url_.c_str(), std::strerror(-rc)));
      return false;
    }
  }
  // The zeroes count only once flushed; a failed flush fails the whole discard.
  if (!img.flush()) {
    ACE_ERROR((LM_ERROR, "Failed to flush the RBD image '%s': %s.\n", img_url_.c_str(),
               img.error_text().c_str()));
    return false;
  }
  return true;
}

} // namespace fusioncompute
