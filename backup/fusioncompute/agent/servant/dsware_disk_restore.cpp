/*
 * Writes restored ranges into a DSWare volume attached to this host as a device. prepare attaches
 * the target volume through the VBS wrapper and keeps it only when the device's size matches the
 * volume's. Each DSWare_Disk_Writer opens the device on its first write and seeks only when a
 * range does not follow the one before; its close flushes, syncs and closes. discard clears unheld
 * ranges on the device directly and falls back to the base's written zeros when the device lacks
 * the operation. release detaches, and the destructor drops whatever wrapper remains.
 */
#include "backup/fusioncompute/agent/servant/dsware_disk_restore.h"

#include "backup/fusioncompute/agent/servant/servant_utils.h"
#include "backup/fusioncompute/agent/servant/vm_restore.h"
#include "backup/qorv/check_macros.h"
#include "platform/fusionstorage/names.h"
#include "platform/servant/posix_error.h"

#include <ace/Log_Msg.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>

namespace fusioncompute {

DSWare_Disk_Restore::~DSWare_Disk_Restore()
{
  // The wrapper's destructor detaches what is still attached (and logs when it cannot).
  vbs_client_.reset();
}

std::size_t DSWare_Disk_Restore::block_size() const
{
  // One write block is 64 of the backed-up volume's blocks: a block_size of 4096 gives 262144
  // bytes.
  return static_cast<std::size_t>(vol_.block_size) * 64;
}

bool DSWare_Disk_Restore::prepare()
{
  // The target volume is looked up by the backed-up volume's uuid; when none is found, the prepare
  // fails.
  const std::shared_ptr<const Volume> disk = vm_restore_.volume(uuid());
  QORV_CHECK_NULL(disk.get(), false);
  // The wrapper is built from the names get_possible_dsware_snap_names gives for the target
  // volume; nothrow allocation, so running out of memory fails the prepare.
  vbs_client_.reset(new (std::nothrow)
                      fusionstorage::VBS_CLI_Wrapper(get_possible_dsware_snap_names(*disk), 1));
  QORV_CHECK_NULL(vbs_client_.get(), false);
  if (!vbs_client_->attach()) {
    ACE_ERROR((LM_ERROR, "Failed to attach disk %s(%s) of VM %s(%s) to the DSWare storage.\n",
               disk->name.c_str(), disk->uuid.c_str(), vm_name(), vm_uuid()));
    vbs_client_.reset();
    return false;
  }
  // The device is written: it must be the target volume, not whatever the tool printed.
  unsigned long long dev_size = 0;
  std::string why;
  // A non-empty why, from device_size or from a size unlike the target volume's, refuses the
  // device before anything is written to it.
  if (fusionstorage::device_size(vbs_client_->dev_addr(), dev_size, &why) && dev_size != disk->size())
    why = "its size " + std::to_string(dev_size) + " is not the volume's " + std::to_string(disk->size());
  if (!why.empty()) {
    ACE_ERROR((LM_ERROR, "Refused the device '%s' attached for disk %s(%s) of VM %s(%s): %s.\n",
               vbs_client_->dev_addr().c_str(), disk->name.c_str(), disk->uuid.c_str(), vm_name(),
               vm_uuid(), why.c_str()));
    // The refused device is detached at once. The wrapper is dropped even when the detach fails,
    // which is only logged.
    if (!vbs_client_->detach())
      ACE_ERROR((LM_ERROR, "Failed to detach DSWare disk %s(%s): %s.\n", disk->name.c_str(),
                 disk->uuid.c_str(), vbs_client_->error_text().c_str()));
    vbs_client_.reset();
    return false;
  }
  ACE_DEBUG((LM_DEBUG, "Attached DSWare disk %s(%s) of VM %s(%s).\n", disk->name.c_str(),
             disk->uuid.c_str(), vm_name(), vm_uuid()));
  return true;
}

bool DSWare_Disk_Restore::release()
{
  // Nothing attached means nothing to give back. A failed detach keeps the wrapper, so the
  // destructor's reset still holds it.
  if (vbs_client_ && !vbs_client_->detach()) {
    ACE_ERROR((LM_ERROR, "Failed to detach DSWare disk %s(%s) of VM %s(%s): %s.\n", name().c_str(),
               uuid().c_str(), vm_name(), vm_uuid(), vbs_client_->error_text().c_str()));
    return false;
  }
  vbs_client_.reset();
  return true;
}

std::unique_ptr<Disk_Restore::Disk_Writer> DSWare_Disk_Restore::make_writer()
{
  return std::unique_ptr<Disk_Writer>(new (std::nothrow) DSWare_Disk_Writer(*this));
}

bool DSWare_Disk_Restore::discard(const Blocks& ranges)
{
  // No ranges means success without touching the device, so no attachment is needed.
  if (ranges.empty())
    return true;
  QORV_CHECK_NULL(vbs_client_.get(), false);
  const std::string& path = vbs_client_->dev_addr();
  // The discard opens a descriptor of its own, write-only, apart from the chunk writers' files.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    ACE_ERROR((LM_ERROR, "Failed to open the DSWare disk %s(%s) of VM %s(%s) for writing: errno=%d %s\n",
               name().c_str(), uuid().c_str(), vm_name(), vm_uuid(), err, POSIX_Error(err, 0).c_str()));
    return false;
  }
  struct stat st;
  // fstat picks the method: write-zeroes for a block device, or a punched hole that keeps the size
  // for a regular file.
  const bool block = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
  bool ok = true;
  bool unsupported = false;
  for (const Block& b : ranges) {
    // A stop of the VM restore ends the discard as a failure, with no fallback to written zeros.
    if (vm_restore_.is_stopped()) {
      ok = false;
      break;
    }
    int rc;
    if (block) {
      // BLKZEROOUT takes a byte offset and length: {1048576, 65536} zeros [1 MiB, 1 MiB + 64 KiB).
      std::uint64_t range[2] = {b.offset, b.length};
      rc = ::ioctl(fd, BLKZEROOUT, range);
    } else {
      rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                       static_cast<off_t>(b.offset), static_cast<off_t>(b.length));
    }
    if (rc != 0) {
      // errno is read at once, before logging can change it.
      const int err = errno;
      // These errors mean the operation is not available; they are not logged, since the base
      // discard then writes zeros instead.
      unsupported = err == EOPNOTSUPP || err == ENOTTY || err == EINVAL;
      if (!unsupported)
        ACE_ERROR((LM_ERROR, "Failed to clear the range [%Q %Q) of DSWare disk %s(%s) of VM %s(%s), errno=%d %s\n",
                   static_cast<unsigned long long>(b.offset), static_cast<unsigned long long>(b.end()),
                   name().c_str(), uuid().c_str(), vm_name(), vm_uuid(), err, POSIX_Error(err, 0).c_str()));
      ok = false;
      break;
    }
  }
  // fsync runs only after every range was cleared; the descriptor is closed either way.
  if (ok && ::fsync(fd) != 0)
    ok = false;
  if (::close(fd) != 0)
    ok = false;
  // A device that cannot clear ranges gets zeros written.
  return ok || (unsupported && Disk_Restore::discard(ranges));
}

DSWare_Disk_Restore::DSWare_Disk_Writer::~DSWare_Disk_Writer() = default;

// Logs the range and the writer's last error, then returns false so that a failed step can end
// with return fail_write_(...).
bool DSWare_Disk_Restore::DSWare_Disk_Writer::fail_write_(const void*, std::uint64_t buf_len,
                                                          off64_t offset)
{
  const int err = writer_.last_error();
  ACE_ERROR((LM_ERROR, "Failed to write the range [%Q %Q) to DSWare disk %s(%s) of VM %s(%s), errno=%d %s\n",
             static_cast<unsigned long long>(offset), static_cast<unsigned long long>(offset) + buf_len,
             disk_restore_.name().c_str(), disk_restore_.uuid().c_str(),
             disk_restore_.vm().name().c_str(), disk_restore_.vm().uuid().c_str(), err,
             POSIX_Error(err, 0).c_str()));
  return false;
}

bool DSWare_Disk_Restore::DSWare_Disk_Writer::write(const void* buf, std::uint64_t buf_len,
                                                   off64_t offset)
{
  // The writer reaches the wrapper's device path through the restorer that made it.
  DSWare_Disk_Restore* const restore = dynamic_cast<DSWare_Disk_Restore*>(&disk_restore_);
  QORV_CHECK_NULL(restore, false);
  const fusionstorage::VBS_CLI_Wrapper* const vbs_client = restore->vbs_client_.get();
  QORV_CHECK_NULL(vbs_client, false);
  // The device is opened on the first write, in fixed blocks of the restorer's block_size(). A
  // freshly opened file sits at offset 0, which offset_ records.
  if (!writer_) {
    // Write-only: a device opened read-only would take the buffered bytes and fail them all at
    // the flush.
    if (!writer_.open(vbs_client->dev_addr().c_str(), O_WRONLY | O_CLOEXEC, false, 0640,
                      File_Options(restore->block_size()))) {
      const int err = writer_.last_error();
      ACE_ERROR((LM_ERROR, "Failed to open the DSWare disk %s(%s) of VM %s(%s) for writing: errno=%d %s\n",
                 restore->name().c_str(), restore->uuid().c_str(), restore->vm().name().c_str(),
                 restore->vm().uuid().c_str(), err, POSIX_Error(err, 0).c_str()));
      return false;
    }
    offset_ = 0;
  }
  // The writer's length is 32-bit: a longer range goes in pieces.
  const std::uint64_t max_piece = std::numeric_limits<std::uint32_t>::max() / 2;
  // offset_ is where the last write ended, so a range that follows it directly is written without
  // a seek.
  if (offset != offset_ && writer_.seek(offset, SEEK_SET) != offset)
    return fail_write_(buf, buf_len, offset);
  for (std::uint64_t done = 0; done < buf_len;) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min(buf_len - done, max_piece));
    if (!writer_.write(static_cast<const char*>(buf) + done, n, 0))
      return fail_write_(buf, buf_len, offset);
    done += n;
  }
  // Records the end so that a contiguous next range skips the seek.
  offset_ = offset + static_cast<off64_t>(buf_len);
  return true;
}

bool DSWare_Disk_Restore::DSWare_Disk_Writer::close()
{
  // A writer that was never opened has nothing to write out. It still fails when the writer holds
  // an error, such as one from a failed open.
  if (!writer_)
    return writer_.last_error() == 0;
  // Every step checked: a block the device refuses at the last flush, or a write error the
  // device reports at the sync, fails the chunk.
  const off64_t end = writer_.tell();
  if (!writer_.sync() || !writer_.close()) {
    const int err = writer_.last_error();
    ACE_ERROR((LM_ERROR, "Failed to write out DSWare disk %s(%s) of VM %s(%s) up to offset %Q, errno=%d %s\n",
               disk_restore_.name().c_str(), disk_restore_.uuid().c_str(),
               disk_restore_.vm().name().c_str(), disk_restore_.vm().uuid().c_str(),
               static_cast<unsigned long long>(end), err, POSIX_Error(err, 0).c_str()));
    // After a failed step the file is closed again so nothing stays open, and the chunk fails.
    writer_.close();
    return false;
  }
  return true;
}

} // namespace fusioncompute
