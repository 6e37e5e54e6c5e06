#pragma once
// The restore of a disk on DSWare (FusionStorage) block storage: the VBS tool attaches the target
// volume to this host as a block device, which every range is written into through the
// fixed-block writer (blocks of 64 times the backed-up block size). Chunks run one at a time.
//
//   prepare: attach, device checked (a block device, or a file in the configured device folder,
//   whose size is the target volume's; otherwise detached at once)
//   -> chunks: each opens the device write-only; its writer is flushed, synced and closed, each
//   step checked, before the chunk counts as restored -> release: detach (the destructor
//   detaches whatever is still attached)
#include "backup/fusioncompute/agent/servant/disk_restore.h"
#include "platform/fusionstorage/vbs_cli_wrapper.h"
#include "platform/runtime/fixed_block_file.h"

#include <memory>

namespace fusioncompute {

class DSWare_Disk_Restore : public Disk_Restore {
public:
  using VBS_Client_ptr = std::unique_ptr<fusionstorage::VBS_CLI_Wrapper>;
  using Fixed_Block_File_Writer = Fixed_Block_File_Writer_T<char, File_Buffer_T<char>>;

  class DSWare_Disk_Writer : public Disk_Writer {
  public:
    explicit DSWare_Disk_Writer(DSWare_Disk_Restore& restore) : Disk_Writer(restore) {}
    ~DSWare_Disk_Writer() override;
    bool write(const void* buf, std::uint64_t buf_len, off64_t offset) override;
    bool close() override;

  private:
    bool fail_write_(const void* buf, std::uint64_t buf_len, off64_t offset);

    off64_t offset_ = 0;
    Fixed_Block_File_Writer writer_;
  };

  DSWare_Disk_Restore(VM_Restore& vm_restore, const FusionCompute_Backup_Set::Volume& vol)
    : Disk_Restore(vm_restore, vol)
  {
  }
  ~DSWare_Disk_Restore() override;

  // One block device: its chunks are written one after the other.
  bool support_parallel_restore() const override { return false; }
  std::size_t block_size() const override;
  // Two buffers: one range is read and decompressed while the one before is written.
  std::size_t write_buffers() const override { return 2; }
  bool prepare() override;
  std::unique_ptr<Disk_Writer> make_writer() override;
  // Clears ranges without writing them: write-zeroes on a block device, holes in a file.
  bool discard(const Blocks& ranges) override;
  bool release() override;

  const fusionstorage::VBS_CLI_Wrapper* vbs_client() const { return vbs_client_.get(); }

private:
  friend class DSWare_Disk_Writer;
  VBS_Client_ptr vbs_client_;
};

} // namespace fusioncompute
