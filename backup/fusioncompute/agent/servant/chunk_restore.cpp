#include "backup/fusioncompute/agent/servant/chunk_restore.h"

#include "backup/fusioncompute/agent/servant/disk_restore.h"
#include "backup/fusioncompute/agent/servant/vm_restore.h"
#include "backup/fusioncompute/agent/servant/write_pipeline.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/path.h"
#include "backup/qorv/scoped_deleter.h"
#include "platform/client_io/image_block_reader.h"

#include <ace/Log_Msg.h>

#include <optional>

namespace fusioncompute {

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
  return retry_times_ < disk_restore_.param().retry_.max_retries;
}

void Chunk_Restore::reset_state()
{
  vm_restore().take_back_progress(reported_size_);
  reported_size_ = 0;
  storaged_size_ = 0;
  succeeded_ = false;
}

Task_Base::Error Chunk_Restore::restore()
{
  return settle(restore_i());
}

Task_Base::Error Chunk_Restore::settle(bool ok)
{
  succeeded_ = ok;
  if (ok)
    return Task_Base::CODE_SUCCESS;
  // A pool or CNA error may pass; the set's pieces are disjoint, so this piece's ranges can be
  // written again without touching another's.
  if (!vm_restore().is_stopped() && retriable()) {
    ++retry_times_;
    ACE_DEBUG((LM_INFO, "Retry (%B) restoring the chunk %B in '%s' of the disk %s(%s).\n",
               retry_times_, id_, piece_path().c_str(), disk_restore_.name().c_str(),
               disk_restore_.uuid().c_str()));
    reset_state();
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

  // Kinds that write one chunk at a time write on a thread of their own while the next range is
  // read and decompressed; ranges still reach the disk in order, each write checked.
  std::optional<Write_Pipeline> pipeline;
  if (const std::size_t buffers = disk_restore_.write_buffers())
    pipeline.emplace([&writer](const char* buf, std::uint64_t len, off64_t offset) {
      return writer->write(buf, len, offset);
    }, buffers, disk_restore_.write_buffer_store());
  const auto on_range = [&](const char* buf, std::uint64_t len, std::int64_t offset) {
    const bool queued = pipeline ? pipeline->put(buf, len, static_cast<off64_t>(offset))
                                 : writer->write(buf, len, static_cast<off64_t>(offset));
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
