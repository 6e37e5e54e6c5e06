/*
 * Backs up one chunk of a disk: checks the chunk's place in the pool, records it in the run
 * journal, writes the chunk's blocks there as an image and decides whether a failure is retried.
 * backup wraps backup_i, which calls check_place_i first and then streams the disk through a
 * reader into an Image_Block_Writer, reporting bytes to the VM's progress as they are written.
 * reported_size_ holds only the current attempt's progress, so reset_state can hand exactly that
 * back before a retry. A refusal set by check_place_i rules out any retry. On a failed attempt,
 * its image is removed on the way out unless another set's image holds the place.
 */
#include "backup/fusioncompute/agent/servant/chunk_backup.h"

#include "backup/fusioncompute/agent/servant/disk_backup.h"
#include "backup/fusioncompute/agent/servant/piece_owner.h"
#include "backup/fusioncompute/agent/servant/vm_backup.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/scoped_deleter.h"
#include "platform/client_io/chunk_format.h"
#include "platform/client_io/image_writer.h"

#include <ace/ACE.h>
#include <ace/Log_Msg.h>

#include <cstring>
#include <ctime>
#include <string>

namespace fusioncompute {

VM_Backup& Chunk_Backup::vm_backup() const
{
  return disk_backup_.vm_backup();
}

// Sum of the block lengths: blocks of 4096 and 8192 bytes give 12288.
std::uint64_t Chunk_Backup::size() const
{
  std::uint64_t n = 0;
  for (const Block& b : blocks_)
    n += b.length;
  return n;
}

bool Chunk_Backup::retriable() const
{
  // retry_times_ counts retries already taken: with max_retries 3, retries happen while it is 0, 1
  // or 2, so at most four attempts run.
  return retry_times_ < disk_backup_.param().retry_.max_retries;
}

void Chunk_Backup::reset_state()
{
  // Only this attempt's reported bytes are taken back, so across retries the VM's progress counts
  // each byte once.
  vm_backup().take_back_progress(reported_size_);
  reported_size_ = 0;
  storaged_size_ = 0;
  succeeded_ = false;
}

Task_Base::Error Chunk_Backup::backup()
{
  failure_.clear();
  vm_backup().retry_waits_until(0);  // this run is the wait's end
  // Declared before the body runs; on a retry it is handed to retried_.failed, so a later success
  // can withdraw this attempt's errors.
  const Error_Attempt attempt;
  const bool ok = backup_i();
  succeeded_ = ok;
  // A retry needs all four: a failure, no refusal by check_place_i, a VM backup that is not
  // stopped, and retries left. Any other failure stops the whole VM backup.
  if (!ok && !refused_ && !vm_backup().is_stopped() && retriable()) {
    ++retry_times_;
    reset_state();
    // A full pool fails every attempt for a long time: say why, which attempt comes and when.
    const unsigned wait = static_cast<unsigned>(disk_backup_.param().max_seconds_retry_);
    // The retry is due max_seconds_retry_ seconds from now. The log shows that moment in local
    // time, or "?" when it cannot be converted.
    const time_t at = std::time(nullptr) + static_cast<time_t>(wait);
    char when[32] = "?";
    struct tm local;
    if (localtime_r(&at, &local) != nullptr)
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    ACE_ERROR((LM_WARNING,
               "The chunk %d of the disk %s(%s) of the VM %s(%s) failed: %s. Attempt %B of %B "
               "runs in %u seconds, at %s.\n",
               id_, disk_backup_.name().c_str(), disk_backup_.uuid().c_str(),
               vm_backup().vm().name().c_str(), vm_backup().vm().uuid().c_str(),
               failure_.empty() ? "see the lines above" : failure_.c_str(),
               static_cast<std::size_t>(retry_times_ + 1),
               static_cast<std::size_t>(disk_backup_.param().retry_.max_retries + 1), wait, when));
    // Tells the VM backup when this retry is due; the next run resets it to 0 as it starts.
    vm_backup().retry_waits_until(at);
    retried_.failed(attempt);
    return Task_Base::CODE_FAILED_RETRY;
  }
  if (ok) {
    retried_.succeeded();
    return Task_Base::CODE_SUCCESS;
  }
  vm_backup().stop();
  return Task_Base::CODE_FAILED;
}

bool Chunk_Backup::backup_i()
{
  VM_Backup& vm = vm_backup();
  const char* const disk_name = disk_backup_.name().c_str();
  const char* const disk_uuid = disk_backup_.uuid().c_str();
  const char* const vm_name = vm.vm().name().c_str();
  const char* const vm_uuid = vm.vm().uuid().c_str();

  const std::string location = disk_backup_.get_chunk_location(id_);
  bool own_earlier = false;
  // Runs before anything is recorded or written. A place held by another set's image sets refused_
  // and ends the attempt here.
  if (!check_place_i(location, own_earlier))
    return false;
  // Recorded before the image is opened: what a run killed before its commit wrote (the image,
  // the temporary file and folders its writer made) is removed by the next run of the VM. A run
  // without a record (a test driving a part) has nobody to tell.
  if (vm.journal().is_open() &&
      !vm.journal().add(Run_Journal::IMAGE, location,
                        vm.param().pool_url_ + "|" + vm.bset_uuid_string())) {
    ACE_ERROR((LM_ERROR, "Failed to record the chunk %d in '%s' of the disk %s(%s) of the VM %s(%s).\n",
               id_, location.c_str(), disk_name, disk_uuid, vm_name, vm_uuid));
    return false;
  }
  // make_io is told whether an image of this run's set already lies at the place.
  std::unique_ptr<Client_IO_Ex> io = disk_backup_.make_io(id_, own_earlier);
  QORV_CHECK_NULL(io.get(), false);
  // A write waiting for the job's rate limit ends within a second of a cancel or a stop.
  io->set_cancel([&vm] { return vm.is_stopped(); });

  // Set to true only as the last step, so every early return leaves the deleter on its failure
  // path.
  bool ok = false;
  // Declared before the writer and the reader, so it runs after both are gone.
  auto end_of_chunk = make_deleter([&] {
    if (ok) {
      ACE_DEBUG((LM_INFO, "Succeeded to backup chunk %d in '%s' of the disk %s(%s) of the VM %s(%s).\n",
                 id_, location.c_str(), disk_name, disk_uuid, vm_name, vm_uuid));
      return;
    }
    // When close fails, nothing is checked or removed.
    if (!io->close()) {
      ACE_ERROR((LM_ERROR, "Failed to close io for %s: %s.\n", location.c_str(), io->error_text()));
      return;
    }
    // What the failed attempt left at its place goes, never an image of another set: a backup
    // that published there meanwhile, and whose image kept this one from its name.
    std::string owner;
    if (look_at_place(*io, location, vm.bset_uuid_string(), owner) == Place_Check::foreign) {
      ACE_ERROR((LM_WARNING, "The image in '%s', where the chunk %d of the disk %s(%s) of the VM %s(%s) was to be stored, holds a piece of the backup set %s: it is left in place.\n",
                 location.c_str(), id_, disk_name, disk_uuid, vm_name, vm_uuid, owner.c_str()));
      return;
    }
    ACE_DEBUG((LM_INFO, "Remove the residual chunk %d in '%s' of the disk %s(%s) of the VM %s(%s).\n",
               id_, location.c_str(), disk_name, disk_uuid, vm_name, vm_uuid));
    if (!io->remove(location))
      ACE_ERROR((LM_ERROR, "Failed to remove %s from io: %s.\n", location.c_str(), io->error_text()));
  });

  Image_Block_Writer writer(io.get());
  if (!writer.init(512, disk_backup_.block_size(), 1, 0)) {
    failure_ = "the image writer did not start";
    ACE_ERROR((LM_ERROR, "Failed to init image writer.\n"));
    return false;
  }
  // failure_ records the pool's error text for the retry's log line in backup.
  if (!writer.write_superblock(vm.bset_uuid(), vm.bset_uuid(), 0, nullptr, 0)) {
    failure_ = std::string("the pool refused the image: ") + io->error_text();
    ACE_ERROR((LM_ERROR,
               "Failed to write super blocks to the disk image of the chunk %d of the disk %s(%s) of the VM %s(%s): %s.\n",
               id_, disk_name, disk_uuid, vm_name, vm_uuid, io->error_text()));
    return false;
  }
  // The block list is dumped only when ACE debugging is on.
  if (ACE::debug()) {
    ACE_ERROR((LM_ERROR, "The blocks are:\n"));
    for (const Block& b : blocks_)
      ACE_ERROR((LM_ERROR, "%s:  [%Q %Q)\n", disk_name, b.offset, b.offset + b.length));
  }
  std::unique_ptr<Disk_Backup::Disk_Reader> reader = disk_backup_.make_reader();
  QORV_CHECK_NULL(reader.get(), false);
  // The writer gets the ranges before the reader starts reading ahead over the same ranges.
  writer.add_blocks(blocks_);
  // The image writer reads each range in frames, in order.
  reader->read_ahead(blocks_, client_io::chunk::frame_bytes);

  // Adds to reported_size_ so that reset_state can take these bytes back. Returns
  // update_progress's answer to the writer.
  const auto progress = [&](std::uint64_t n) {
    reported_size_ += n;
    return vm.update_progress(n);
  };
  // A negative result is a negated errno. Its text goes into failure_, and the later check keeps
  // it rather than the pool's error.
  const auto read = [&](void*& out, std::uint32_t length, std::int64_t offset) -> ssize_t {
    void* p = nullptr;
    const ssize_t r = reader->read(p, length, offset);
    if (r < 0) {
      const int err = static_cast<int>(-r);
      failure_ = std::string("reading the disk failed: ") + std::strerror(err);
      ACE_ERROR((LM_ERROR,
                 "Failed to read blocks of range [%Q %Q) from the disk image of the chunk %d of the disk %s(%s) of the VM %s(%s): errno=%d, %s.\n",
                 static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(offset) + length, id_, disk_name, disk_uuid,
                 vm_name, vm_uuid, err, std::strerror(err)));
    } else {
      out = p;
    }
    return r;
  };
  if (!writer.write_blocks(progress, read)) {
    // Set only when read did not already give a reason.
    if (failure_.empty())
      failure_ = std::string("writing to the pool failed: ") + io->error_text();
    ACE_ERROR((LM_ERROR,
               "Failed to write data to client IO for the chunk %d of the disk %s(%s) of the VM %s(%s): %s.\n",
               id_, disk_name, disk_uuid, vm_name, vm_uuid, io->error_text()));
    return false;
  }
  // The reader is released before the image is closed.
  reader.reset();
  if (!io->close()) {
    failure_ = std::string("closing the image in the pool failed: ") + io->error_text();
    ACE_ERROR((LM_ERROR, "Failed to close IO for chunk '%s': %s.\n", location.c_str(),
               io->error_text()));
    return false;
  }
  // The stored size is taken only after a successful close.
  storaged_size_ = io->stored_size();
  ok = true;
  return true;
}

bool Chunk_Backup::check_place_i(const std::string& location, bool& own_earlier)
{
  VM_Backup& vm = vm_backup();
  // A connection of its own, used only to look at the place before the chunk's own io is made.
  Client_IO_Ex io;
  if (!io.connect(disk_backup_.param().pool_url_, disk_backup_.param().io_opts_)) {
    failure_ = std::string("the pool cannot be reached: ") + io.error_text();
    ACE_ERROR((LM_ERROR, "Failed to connect to '%s' for looking at the place '%s' of the chunk %d of the disk %s(%s) of the VM %s(%s): %s.\n",
               disk_backup_.param().pool_url_.c_str(), location.c_str(), id_,
               disk_backup_.name().c_str(), disk_backup_.uuid().c_str(), vm.vm().name().c_str(),
               vm.vm().uuid().c_str(), io.error_text()));
    return false;
  }
  std::string why;
  switch (look_at_place(io, location, vm.bset_uuid_string(), why)) {
  case Place_Check::own:
    // An image of this same set from an earlier attempt: the caller may write over it.
    own_earlier = true;
    return true;
  case Place_Check::empty:
  case Place_Check::unread:  // the open refuses a name that is taken
    return true;
  case Place_Check::foreign:
    break;
  }
  // refused_ makes backup give up without a retry. failure_ names the other set, which why holds.
  refused_ = true;
  failure_ = "its place '" + location + "' holds a piece of the backup set " + why;
  ACE_ERROR((LM_ERROR, "Failed to back up the chunk %d of the disk %s(%s) of the VM %s(%s): its place '%s' in the pool holds a piece of the backup set %s, which no backup replaces (the run was given an id that an earlier run of this VM used).\n",
             id_, disk_backup_.name().c_str(), disk_backup_.uuid().c_str(), vm.vm().name().c_str(),
             vm.vm().uuid().c_str(), location.c_str(), why.c_str()));
  return false;
}

} // namespace fusioncompute
