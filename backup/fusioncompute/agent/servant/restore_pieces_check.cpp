#include "backup/fusioncompute/agent/servant/restore_pieces_check.h"

#include "backup/fusioncompute/agent/servant/chunk_restore.h"
#include "backup/fusioncompute/agent/servant/disk_restore.h"
#include "backup/fusioncompute/agent/servant/first_error_log.h"
#include "backup/fusioncompute/agent/servant/piece_owner.h"
#include "backup/fusioncompute/agent/servant/vm_restore.h"
#include "platform/client_io/image_block_reader.h"
#include "platform/runtime/clock.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace fusioncompute {

namespace {

// Passes every call on to `io` and notes whether a read failed. A read fails for the pool's sake
// (an I/O error, a wait for the rate limit cut short); a failure of the image reader without one
// is what the image's own bytes say.
class Read_Watch : public Client_IO {
public:
  explicit Read_Watch(Client_IO& io) : io_(io) {}

  bool read_failed() const { return read_failed_; }

  bool open(const std::string& path, int mode, std::uint64_t size_hint,
            std::uint64_t flags) override
  {
    return io_.open(path, mode, size_hint, flags);
  }
  bool close() override { return io_.close(); }
  std::uint64_t stored_size() const override { return io_.stored_size(); }
  bool remove(const std::string& path) override { return io_.remove(path); }
  const char* error_text() const override { return io_.error_text(); }
  bool connect(const std::string& url, const Options& opts) override
  {
    return io_.connect(url, opts);
  }
  bool write(const struct iovec* iov, int count) override { return io_.write(iov, count); }
  void seal() override { io_.seal(); }
  ssize_t read_at(void* buf, std::size_t len, std::uint64_t offset) override
  {
    const ssize_t n = io_.read_at(buf, len, offset);
    if (n < 0)
      read_failed_ = true;
    return n;
  }
  const std::string& path() const override { return io_.path(); }
  const Options& options() const override { return io_.options(); }
  void set_error_text(const std::string& text) override { io_.set_error_text(text); }

private:
  Client_IO& io_;
  bool read_failed_ = false;
};

enum class Verdict {
  good,     // the piece checks
  retry,    // the pool failed the look; it may pass
  bad,      // the piece is missing, another set's, cut, damaged or too large for its disk
  stopped,  // the job was stopped meanwhile
};

struct Look {
  Verdict verdict;
  std::string why;  // a sentence that names the piece, for anything but good
};

std::string range_text(const Block& b)
{
  return "[" + std::to_string(b.offset) + ", " + std::to_string(b.offset + b.length) + ")";
}

void log_stopped(const VM_Restore& vm)
{
  ACE_DEBUG((LM_INFO, "The restore of VM %s(%s) was stopped while it checked its pieces; "
             "nothing was written to the VM.\n", vm.vm().name().c_str(), vm.vm().uuid().c_str()));
}

// One look at the piece of `chunk`, whose disk holds `disk_bytes` bytes.
Look look_at(VM_Restore& vm, const Chunk_Restore& chunk, const std::string& path,
             std::uint64_t disk_bytes)
{
  const FusionCompute_Backup_Set* const set = chunk.bset();
  if (set == nullptr)
    return {Verdict::bad, "The piece '" + path + "' has no backup set"};
  const std::string pool = chunk.pool_uuid();
  // Connecting logs its own failure; it may pass like a read's.
  std::unique_ptr<Client_IO_Ex> io = vm.make_io(pool);
  if (!io)
    return {Verdict::retry, "The piece '" + path + "' cannot be read: no connection to the "
                            "storage pool " + pool};
  if (!io->open(path, Client_IO::OPEN_READ, 0, 0)) {
    const int err = io->error_code();
    if (err == ENOENT)
      return {Verdict::bad, "The piece '" + path + "' is missing from the storage pool " + pool};
    // An error without an errno is the place's own (a refused path, no regular file there).
    return {err == 0 ? Verdict::bad : Verdict::retry,
            "The piece '" + path + "' cannot be opened: " + io->error_text()};
  }
  Read_Watch watch(*io);
  Image_Block_Reader::Info info;
  std::string why;
  const Piece_Check owner = read_piece_of_set(watch, path, set->uuid, info, why);
  const std::string io_error = io->error_text();
  io->close();
  if (owner == Piece_Check::foreign)
    return {Verdict::bad, why};
  if (owner == Piece_Check::unread) {
    if (vm.is_stopped())
      return {Verdict::stopped, why};
    if (watch.read_failed())
      return {Verdict::retry, "The piece '" + path + "' could not be read: " + io_error};
    return {Verdict::bad, "The piece '" + path + "' is cut short or damaged: " + io_error};
  }
  for (const Block& b : info.ranges)
    if (b.offset + b.length > disk_bytes)
      return {Verdict::bad, "The piece '" + path + "' holds the range " + range_text(b) +
                              ", past the end of its disk at " + std::to_string(disk_bytes) +
                              " bytes"};
  return {Verdict::good, std::string()};
}

// Checks the piece of `chunk`, trying again after a failure of the pool within the restore's
// retry settings. True when it checks; otherwise false, logged unless the job was stopped.
bool check_piece(VM_Restore& vm, const Disk_Restore& disk, const Chunk_Restore& chunk)
{
  const FusionCompute_Backup_Set* const set = chunk.bset();
  const FusionCompute_Backup_Set::Volume* const vol =
    set != nullptr ? set->get_volume(chunk.piece().object) : nullptr;
  // The size of the disk as that set backed it up.
  const std::uint64_t disk_bytes =
    vol != nullptr ? static_cast<std::uint64_t>(std::max(vol->quantity, 0)) << 30 : 0;
  const std::string path = chunk.piece_path();
  const std::uint32_t max_retries = vm.param().retry_.max_retries;
  const ACE_Time_Value pause(static_cast<time_t>(vm.param().max_seconds_retry_));
  const auto stopped = [&vm] { return vm.is_stopped(); };
  Retried_Attempts retried;  // a later success withdraws their errors (a failed connection's)
  Look look{Verdict::retry, std::string()};
  for (std::uint32_t tries = 0;; ++tries) {
    const Error_Attempt attempt;
    look = look_at(vm, chunk, path, disk_bytes);
    if (look.verdict == Verdict::good) {
      retried.succeeded();
      return true;
    }
    if (look.verdict != Verdict::retry || tries >= max_retries || vm.is_stopped())
      break;
    ACE_DEBUG((LM_WARNING, "%s; trying again in %d s (%u of %u).\n", look.why.c_str(),
               static_cast<int>(pause.sec()), tries + 1, max_retries));
    retried.failed(attempt);
    if (!qorv::sleep_unless(pause, stopped))
      break;
  }
  if (look.verdict == Verdict::stopped || (look.verdict == Verdict::retry && vm.is_stopped())) {
    log_stopped(vm);
    return false;
  }
  if (look.verdict == Verdict::retry && max_retries > 0)
    look.why += " (tried " + std::to_string(max_retries + 1) + " times)";
  ACE_ERROR((LM_ERROR, "Failed to restore FusionCompute VM %s(%s): %s; it is a piece of the disk "
             "%s(%s) in the backup set %s(%s). Nothing was written to the VM.\n",
             vm.vm().name().c_str(), vm.vm().uuid().c_str(), look.why.c_str(),
             disk.name().c_str(), disk.uuid().c_str(), set != nullptr ? set->name.c_str() : "",
             set != nullptr ? set->uuid.c_str() : ""));
  return false;
}

} // namespace

bool check_restore_pieces(VM_Restore& vm_restore)
{
  const auto started = std::chrono::steady_clock::now();
  std::size_t pieces = 0;
  for (const std::shared_ptr<Disk_Restore>& disk : vm_restore.disks()) {
    if (!disk)
      continue;
    for (const Disk_Restore::Chunks& set_chunks : disk->chunks())
      for (const Disk_Restore::Chunk_Restore_var& chunk : set_chunks) {
        if (!chunk)
          continue;
        if (vm_restore.is_stopped()) {
          log_stopped(vm_restore);
          return false;
        }
        if (!check_piece(vm_restore, *disk, *chunk))
          return false;
        ++pieces;
      }
  }
  const unsigned long long us = static_cast<unsigned long long>(
    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
      .count());
  char ms[48];
  std::snprintf(ms, sizeof ms, "%llu.%03llu", us / 1000, us % 1000);
  ACE_DEBUG((LM_INFO, "Checked the %B pieces to restore into VM %s(%s) before writing to it in "
             "%s ms: each is whole, its set's and inside its disk.\n", pieces,
             vm_restore.vm().name().c_str(), vm_restore.vm().uuid().c_str(), ms));
  return true;
}

} // namespace fusioncompute
