/*
 * Finds a DSWare disk's ranges to back up and reads them from its attached snapshot.
 * get_changed_blocks asks the storage's change-block service for the current volume snapshot's
 * blocks, against the previous set's snapshot on a subsequent backup. It turns them into byte
 * ranges clipped at the volume's end and splits them into partitions for the disk's workers.
 * prepare attaches the snapshot through the VBS wrapper and refuses a device of another size. Each
 * reader then opens that device on its own first read and hands out its blocks piece by piece, and
 * prepare_cleanup detaches and drops the wrapper.
 */
#include "backup/fusioncompute/agent/servant/dsware_disk_backup.h"

#include "backup/fusioncompute/agent/common/fusioncompute_def.h"
#include "backup/fusioncompute/agent/servant/servant_utils.h"
#include "backup/fusioncompute/agent/servant/vm_backup.h"
#include "backup/qorv/check_macros.h"
#include "platform/fusionstorage/change_blocks.h"
#include "platform/fusionstorage/names.h"
#include "platform/servant/posix_error.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <new>
#include <optional>

namespace fusioncompute {

DSWare_Disk_Backup::~DSWare_Disk_Backup()
{
  // The wrapper's destructor detaches what is still attached (and logs when it cannot).
  vbs_client_.reset();
}

bool DSWare_Disk_Backup::get_changed_blocks()
{
  std::string manage_ip;
  // The manage IP is passed to the change query below; without it the query cannot be made.
  if (!vcenter().get_dsware_manage_ip(disk_->datastore_urn, manage_ip)) {
    ACE_ERROR((LM_ERROR, "Failed to get the manage ip of DSware disk %s(%s), datastore_urn: %s.\n",
               name().c_str(), disk_->urn.c_str(), disk_->datastore_urn.c_str()));
    return false;
  }
  // curr_snapshot is a weak reference: it is locked here, and a snapshot that is gone fails the
  // step.
  const std::shared_ptr<Vol_Snapshot> snap_var = disk_->curr_snapshot.lock();
  const Vol_Snapshot* const snap = snap_var.get();
  QORV_CHECK_NULL(snap, false);
  const std::string snap_name = get_dsware_snap_name(*snap);
  QORV_CHECK_EMPTY(snap_name, false);

  std::string base_name;
  // Only a subsequent backup whose previous set holds this volume gets a base snapshot name;
  // otherwise base_name stays as constructed.
  if (is_subsequent_backup())
    if (const FusionCompute_Backup_Set::Volume* v = vm_backup_.last_bset().get_volume(uuid()))
      base_name = get_dsware_snap_name(v->snapshot);

  std::vector<Block> blocks;
  // block_size_ is zeroed and handed to the query together with blocks; the clipping below
  // multiplies offsets by it, so the blocks come back in its units.
  if (param().valid_data_backup_) {
    block_size_ = 0;
    // A max_waiting_timeout of 0 or below becomes 0 for the querier; a positive one is passed on
    // as unsigned.
    fusionstorage::Change_Block_Querier querier(param().retry_.max_waiting_timeout > 0
                                                  ? static_cast<unsigned>(param().retry_.max_waiting_timeout)
                                                  : 0u);
    fusionstorage::VolumeInfo info;
    info.vol_uuid = uuid();
    info.vol_size = disk_->size();
    // A negative result is a failed query and fails the disk.
    if (querier.query_dsware(manage_ip, param().vrm_info_.transport_host, info, snap_name, base_name,
                             blocks, block_size_, param().fusionstorage_backup_method_, nullptr,
                             false) < 0)
      return false;
    // The volume's last block may be partial: an extent ends at the volume's end, never past
    // it (the device has no bytes there).
    const std::uint64_t end = disk_->size();
    const std::uint64_t bs = block_size_;
    // last counts the volume's blocks, rounding a partial last block up: a 10000-byte volume in
    // 4096-byte blocks has 3.
    const std::uint64_t last = bs == 0 ? 0 : (end + bs - 1) / bs;  // blocks of the volume
    std::vector<Block> clipped;
    clipped.reserve(blocks.size());
    for (const Block& b : blocks) {
      // Extents that start at or past the volume's last block have no bytes on the device and are
      // dropped.
      if (b.offset >= last)
        continue;
      // Example: extent offset 2, length 5, with bs 4096 and a 10000-byte volume gives off 8192
      // and n = min(5, 3-2) = 1. The length is min(4096, 10000-8192) = 1808, so the range is
      // [8192, 10000).
      const std::uint64_t off = b.offset * bs;
      const std::uint64_t n = std::min<std::uint64_t>(b.length, last - b.offset);
      clipped.emplace_back(off, std::min<std::uint64_t>(n * bs, end - off));
    }
    blocks = std::move(clipped);
  } else {
    // Without valid-data backup the whole disk is one range, and block_size_ is left as it was.
    blocks.emplace_back(0, disk_->size());
  }
  // There is always at least one partition: a workers_per_disk of 0 or below counts as 1.
  const std::size_t n =
    static_cast<std::size_t>(std::max<std::int32_t>(param().parallelism_.workers_per_disk, 1));
  std::optional<Partitions> opt_part = partition_blocks(blocks, block_size_, n);
  // When partition_blocks answers no value, the disk fails here.
  QORV_CHECK_FALSE(opt_part, false);
  partitions_ = std::move(*opt_part);
  return true;
}

bool DSWare_Disk_Backup::prepare()
{
  const std::shared_ptr<Vol_Snapshot> snap_var = disk_->curr_snapshot.lock();
  const Vol_Snapshot* const snap = snap_var.get();
  QORV_CHECK_NULL(snap, false);
  const std::string snap_name = get_dsware_snap_name(*snap);
  // The wrapper is made for the snapshot's name with nothrow new, so running out of memory fails
  // the prepare.
  vbs_client_.reset(new (std::nothrow) fusionstorage::VBS_CLI_Wrapper(snap_name, 1));
  QORV_CHECK_NULL(vbs_client_.get(), false);
  if (!vbs_client_->attach()) {
    ACE_ERROR((LM_ERROR, "Failed to attach snapshot %s of disk %s(%s) to the DSware storage.\n",
               snap_name.c_str(), name().c_str(), uuid().c_str()));
    // A failed attach drops the wrapper, so neither prepare_cleanup nor the destructor has
    // anything to detach.
    vbs_client_.reset();
    return false;
  }
  // The device must be the volume: a device of another size is not read (nor, on restore,
  // written).
  unsigned long long dev_size = 0;
  std::string why;
  // why becomes non-empty either through device_size, which is handed it, or from a size unlike
  // the volume's. Either way the device is refused before any read.
  if (fusionstorage::device_size(vbs_client_->dev_addr(), dev_size, &why) &&
      dev_size != disk_->size())
    why = "its size " + std::to_string(dev_size) + " is not the volume's " +
          std::to_string(disk_->size());
  if (!why.empty()) {
    ACE_ERROR((LM_ERROR, "Refused the device '%s' attached for snapshot %s of disk %s(%s): %s.\n",
               vbs_client_->dev_addr().c_str(), snap_name.c_str(), name().c_str(), uuid().c_str(),
               why.c_str()));
    // A refused device is detached before the wrapper is dropped; a failed detach is only logged,
    // and the prepare fails either way.
    if (!vbs_client_->detach())
      ACE_ERROR((LM_ERROR,
                 "Failed to detach DSware snapshot %s of disk %s(%s) from the DSware storage.\n",
                 snap_name.c_str(), name().c_str(), uuid().c_str()));
    vbs_client_.reset();
    return false;
  }
  ACE_DEBUG((LM_DEBUG, "Attached DSware snapshot %s of disk %s(%s).\n", snap_name.c_str(),
             name().c_str(), uuid().c_str()));
  return true;
}

bool DSWare_Disk_Backup::prepare_cleanup()
{
  const std::shared_ptr<Vol_Snapshot> snap_var = disk_->curr_snapshot.lock();
  const Vol_Snapshot* const snap = snap_var.get();
  // The snapshot is needed here only for the log's name; when it is gone, false is returned before
  // any detach.
  QORV_CHECK_NULL(snap, false);
  // With no wrapper there is nothing to detach. A failed detach keeps the wrapper, leaving it to
  // the destructor's reset.
  if (vbs_client_ && !vbs_client_->detach()) {
    ACE_ERROR((LM_ERROR,
               "Failed to detach DSware snapshot %s of disk %s(%s) from the DSware storage.\n",
               get_dsware_snap_name(*snap).c_str(), name().c_str(), uuid().c_str()));
    return false;
  }
  vbs_client_.reset();
  return true;
}

std::unique_ptr<Disk_Backup::Disk_Reader> DSWare_Disk_Backup::make_reader()
{
  // Uses nothrow new, so the result is null when out of memory. A reader opens the device itself,
  // so prepare must have attached it before the first read.
  return std::unique_ptr<Disk_Reader>(new (std::nothrow) DSWare_Disk_Reader(*this));
}

DSWare_Disk_Backup::DSWare_Disk_Reader::~DSWare_Disk_Reader() = default;

ssize_t DSWare_Disk_Backup::DSWare_Disk_Reader::read(void*& out, unsigned long long maxlen,
                                                     long long offset)
{
  // The reader reaches the attached device's path through the backup that made it.
  DSWare_Disk_Backup* const backup = dynamic_cast<DSWare_Disk_Backup*>(&disk_backup_);
  QORV_CHECK_NULL(backup, -1);
  // An empty request returns 0 without opening the device.
  if (maxlen == 0)
    return 0;
  // The device is opened on the first read, read-only in READ_BLOCK units, and stays open for the
  // reader's later calls.
  if (!reader_) {
    const fusionstorage::VBS_CLI_Wrapper* const vbs = backup->vbs_client_.get();
    QORV_CHECK_NULL(vbs, -1);
    if (!reader_.open(vbs->dev_addr().c_str(), O_RDONLY | O_CLOEXEC, File_Options(READ_BLOCK),
                      0640, false)) {
      const int err = reader_.last_error();
      ACE_ERROR((LM_ERROR, "Failed to open attached disk %s(%s) on '%s' for reading: errno=%d, %s.\n",
                 backup->name().c_str(), backup->uuid().c_str(), vbs->dev_addr().c_str(), err,
                 POSIX_Error(err, 0).c_str()));
      return -1;
    }
  }
  // What is left of the last block is served only to a call that continues exactly after the
  // previous one; a call at another offset (after a gap between ranges) reads afresh.
  if (remaining_ > 0 && offset != next_offset_)
    remaining_ = 0;
  // A fresh read seeks to offset and takes the next block the reader returns; that block may be
  // longer than maxlen.
  if (remaining_ <= 0) {
    void* data = nullptr;
    int length = 0;
    if (reader_.seek(offset, SEEK_SET) != offset || !reader_.read(data, length) || length < 0) {
      ACE_ERROR((LM_ERROR, "Failed to read from `%s`: %s.\n",
                 backup->vbs_client_ ? backup->vbs_client_->dev_addr().c_str() : "",
                 POSIX_Error(reader_.last_error(), 0).c_str()));
      return -1;
    }
    buffer_ = static_cast<char*>(data);
    remaining_ = length;
    next_offset_ = offset;
    // A zero length is the end of the device, and 0 is returned.
    if (length == 0)
      return 0;
  }
  // Hands out at most maxlen bytes of the block, with out pointing into it rather than at a copy.
  // With an 8192-byte block at offset 0 and maxlen 4096, the first call returns 4096 and keeps
  // 4096 for a call at offset 4096. A call at 16384 drops them and reads afresh.
  const ssize_t n = static_cast<ssize_t>(std::min<unsigned long long>(maxlen, static_cast<unsigned long long>(remaining_)));
  out = buffer_;
  buffer_ += n;
  remaining_ -= n;
  next_offset_ += n;
  return n;
}

} // namespace fusioncompute
