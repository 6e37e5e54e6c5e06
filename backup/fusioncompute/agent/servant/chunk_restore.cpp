#include "backup/fusioncompute/agent/servant/chunk_restore.h"

#include "backup/fusioncompute/agent/servant/disk_restore.h"
#include "backup/fusioncompute/agent/servant/piece_owner.h"
#include "backup/fusioncompute/agent/servant/vm_restore.h"
#include "backup/fusioncompute/agent/servant/write_pipeline.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/path.h"
#include "backup/qorv/scoped_deleter.h"
#include "platform/client_io/image_block_reader.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace fusioncompute {

bool all_zeros(const char* p, std::size_t n)
{
  // 64 bytes at a time, OR-ed as words (vectorised), leaving at the first block with data.
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    std::uint64_t w[8];
    std::memcpy(w, p + i, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0)
      return false;
  }
  for (; i < n; ++i)
    if (p[i] != 0)
      return false;
  return true;
}

bool write_data_runs(const char* buf, std::uint64_t len, std::uint64_t offset, std::uint64_t unit,
                     const Range_Write& write, std::uint64_t* skipped)
{
  if (unit == 0)
    unit = len == 0 ? 1 : len;
  std::uint64_t left_out = 0;
  std::uint64_t run = 0;      // start of the pending run with data (relative to buf)
  std::uint64_t run_len = 0;  // its length, 0: none pending
  for (std::uint64_t at = 0; at < len;) {
    const std::uint64_t unit_end = ((offset + at) / unit + 1) * unit - offset;
    const std::uint64_t n = std::min(len, unit_end) - at;
    if (all_zeros(buf + at, static_cast<std::size_t>(n))) {
      if (run_len > 0 && !write(buf + run, run_len, offset + run))
        return false;
      run_len = 0;
      left_out += n;
    } else {
      if (run_len == 0)
        run = at;
      run_len += n;
    }
    at += n;
  }
  if (run_len > 0 && !write(buf + run, run_len, offset + run))
    return false;
  if (skipped != nullptr)
    *skipped = left_out;
  return true;
}

VM_Restore& Chunk_Restore::vm_restore()
{
  return disk_restore_.vm_restore();
}

const VM_Restore& Chunk_Restore::vm_restore() const
{
  return disk_restore_.vm_restore();
}

const FusionCompute_VM& Chunk_Restore::vm() const
{
  return disk_restore_.vm();
}

const FusionCompute_Backup_Set* Chunk_Restore::bset() const
{
  return disk_restore_.bset(order_);
}

std::string Chunk_Restore::pool_uuid() const
{
  const std::string& forced = disk_restore_.param().pool_uuid_;
  if (!forced.empty())
    return forced;
  const FusionCompute_Backup_Set* set = bset();
  QORV_CHECK_NULL(set, std::string());
  return Backup_Set_Storage_Selector(set->storages, Backup_Set_Storage_Selector::M_SOURCE).pool_uuid();
}

std::string Chunk_Restore::piece_path() const
{
  const FusionCompute_Backup_Set* set = bset();
  QORV_CHECK_NULL(set, std::string());
  qorv::Path p('/', set->uri);
  p /= piece_.path;
  return p.str();
}

bool Chunk_Restore::retriable() const
{
  return !foreign_ && retry_times_ < disk_restore_.param().retry_.max_retries;
}

bool Chunk_Restore::check_owner(Client_IO& io, const std::string& path,
                                Image_Block_Reader::Info& info)
{
  const FusionCompute_Backup_Set* set = bset();
  QORV_CHECK_NULL(set, false);
  std::string why;
  const Piece_Check checked = read_piece_of_set(io, path, set->uuid, info, why);
  if (checked == Piece_Check::ok)
    return true;
  // Another set's piece stays another set's: reading it again cannot help.
  foreign_ = checked == Piece_Check::foreign;
  ACE_ERROR((LM_ERROR, "%s (disk %s(%s) of VM %s(%s)).\n", why.c_str(),
             disk_restore_.name().c_str(), disk_restore_.uuid().c_str(), vm().name().c_str(),
             vm().uuid().c_str()));
  return false;
}

void Chunk_Restore::reset_state()
{
  vm_restore().take_back_progress(reported_size_);
  reported_size_ = 0;
  storaged_size_ = 0;
  zeros_left_out_ = 0;
  succeeded_ = false;
}

Task_Base::Error Chunk_Restore::restore()
{
  return attempt([this] { return restore_i(); });
}

Task_Base::Error Chunk_Restore::attempt(const std::function<bool()>& body)
{
  const Error_Attempt run;
  return settle(body(), run);
}

Task_Base::Error Chunk_Restore::settle(bool ok, const Error_Attempt& run)
{
  succeeded_ = ok;
  if (ok) {
    retried_.succeeded();
    return Task_Base::CODE_SUCCESS;
  }
  // A pool or CNA error may pass; the set's pieces are disjoint, so this piece's ranges can be
  // written again without touching another's.
  if (!vm_restore().is_stopped() && retriable()) {
    ++retry_times_;
    ACE_DEBUG((LM_INFO, "Retry (%B) restoring the chunk %B in '%s' of the disk %s(%s).\n",
               retry_times_, id_, piece_path().c_str(), disk_restore_.name().c_str(),
               disk_restore_.uuid().c_str()));
    reset_state();
    retried_.failed(run);
    return Task_Base::CODE_FAILED_RETRY;
  }
  return Task_Base::CODE_FAILED;
}

bool Chunk_Restore::restore_i()
{
  VM_Restore& vm = vm_restore();
  const std::shared_ptr<const Volume> disk = vm.volume(disk_restore_.uuid());
  QORV_CHECK_NULL(disk.get(), false);
  const char* const disk_name = disk->name.c_str();
  const char* const disk_uuid = disk->uuid.c_str();
  const char* const vm_name = vm.vm().name().c_str();
  const char* const vm_uuid = vm.vm().uuid().c_str();

  std::unique_ptr<Client_IO_Ex> io = vm.make_io(pool_uuid());
  if (!io) {
    ACE_ERROR((LM_ERROR, "Failed to restore disk %s(%s) of VM %s(%s): can't create IO.\n",
               disk_name, disk_uuid, vm_name, vm_uuid));
    return false;
  }
  // A read waiting for the job's rate limit ends within a second of a cancel or a stop.
  io->set_cancel([&vm] { return vm.is_stopped(); });
  std::unique_ptr<Disk_Restore::Disk_Writer> writer = disk_restore_.make_writer();
  QORV_CHECK_NULL(writer.get(), false);
  const std::string path = piece_path();
  if (!io->open(path, Client_IO::OPEN_READ, 0, 0)) {
    ACE_ERROR((LM_ERROR, "Failed to open piece '%s' of disk %s(%s) of VM %s(%s) for reading: %s\n",
               path.c_str(), disk_name, disk_uuid, vm_name, vm_uuid, io->error_text()));
    return false;
  }
  bool ok = false;
  auto end_of_chunk = make_deleter([&] {
    if (ok) {
      ACE_DEBUG((LM_INFO, "Succeeded to restore chunk %d in '%s' of the disk %s(%s) of the VM %s(%s).\n",
                 static_cast<int>(id_), path.c_str(), disk_name, disk_uuid, vm_name, vm_uuid));
      return;
    }
    if (!io->close())
      ACE_ERROR((LM_ERROR, "Failed to close IO for %s of the disk %s(%s) of the VM %s(%s): %s.\n",
                 path.c_str(), disk_name, disk_uuid, vm_name, vm_uuid, io->error_text()));
  });

  // A disk that reads as zeros where nothing was written yet (a new one) gets only the parts of
  // a range that hold data: a thin disk stays thin, and the zeros do not cross the network.
  const bool skip_zeros = disk_restore_.reads_as_zeros_before(order_);
  const auto write_range = [this, &writer, skip_zeros](const char* buf, std::uint64_t len,
                                                       off64_t offset) {
    if (!skip_zeros)
      return writer->write(buf, len, offset);
    std::uint64_t skipped = 0;
    const bool ok = write_data_runs(
      buf, len, static_cast<std::uint64_t>(offset), ZERO_UNIT,
      [&writer](const char* b, std::uint64_t n, std::uint64_t at) {
        return writer->write(b, n, static_cast<off64_t>(at));
      },
      &skipped);
    zeros_left_out_ += skipped;
    return ok;
  };
  // Kinds that write one chunk at a time write on a thread of their own while the next range is
  // read and decompressed; ranges still reach the disk in order, each write checked.
  std::optional<Write_Pipeline> pipeline;
  if (const std::size_t buffers = disk_restore_.write_buffers())
    pipeline.emplace(with_open_attempts(write_range), buffers, disk_restore_.write_buffer_store());
  const auto on_range = [&](const char* buf, std::uint64_t len, std::int64_t offset) {
    const bool queued = pipeline ? pipeline->put(buf, len, static_cast<off64_t>(offset))
                                 : write_range(buf, len, static_cast<off64_t>(offset));
    if (!queued) {
      ACE_ERROR((LM_ERROR, "Failed to write the range [%Q %Q) of piece '%s' of the disk %s(%s) of the VM %s(%s)\n",
                 static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(offset) + len, path.c_str(), disk_name, disk_uuid,
                 vm_name, vm_uuid));
      return false;
    }
    reported_size_ += len;
    return vm.update_progress(len);
  };
  Image_Block_Reader::Info info;
  if (!check_owner(*io, path, info))
    return false;
  // The reader checks every frame before handing it on: a damaged image fails here, naming
  // the image, and never gets its bytes written.
  if (!Image_Block_Reader::read_blocks_align(*io, on_range, disk_restore_.block_size())) {
    ACE_ERROR((LM_ERROR, "Failed to read piece '%s' of the disk %s(%s) of the VM %s(%s): %s\n",
               path.c_str(), disk_name, disk_uuid, vm_name, vm_uuid, io->error_text()));
    return false;
  }
  if ((pipeline && !pipeline->finish()) || !writer->close()) {
    ACE_ERROR((LM_ERROR, "Failed to write out the ranges of piece '%s' of the disk %s(%s) of the VM %s(%s).\n",
               path.c_str(), disk_name, disk_uuid, vm_name, vm_uuid));
    return false;
  }
  const std::uint64_t stored = io->stored_size();
  if (!io->close())
    ACE_ERROR((LM_ERROR, "Failed to close IO for %s of the disk %s(%s) of the VM %s(%s) : %s.\n",
               path.c_str(), disk_name, disk_uuid, vm_name, vm_uuid, io->error_text()));
  else
    storaged_size_ = stored;
  ok = true;
  return true;
}

} // namespace fusioncompute
