#pragma once
// The backup of a disk on DSWare (FusionStorage) block storage. The storage's change-block
// service names the blocks of the VM snapshot's volume snapshot that changed since the base
// set's snapshot (or that hold data); the VBS tool attaches that volume snapshot to this host
// as a block device, which the chunks read in 8 KiB blocks.
//
//   get_changed_blocks (VBS change query) -> prepare: attach, device checked -> chunk readers
//   -> prepare_cleanup: detach (the destructor detaches what is still attached)
//
// The device path comes from the VBS tool's output: it is used only when it is a block device
// (or, for tests, a file in the configured device folder) whose size is the volume's.
#include "backup/fusioncompute/agent/servant/disk_backup.h"
#include "platform/fusionstorage/vbs_cli_wrapper.h"
#include "platform/runtime/fixed_block_file.h"

#include <memory>

namespace fusioncompute {

class DSWare_Disk_Backup : public Disk_Backup {
public:
  using VBS_Client_ptr = std::unique_ptr<fusionstorage::VBS_CLI_Wrapper>;
  using File_Reader = Fixed_Block_File_Reader_T<char, File_Buffer_T<char>>;

  // Reads the attached device. A block read from the device may hold more than one call asks
  // for; the rest is handed out to the next call only when that call continues exactly where
  // this one ended. A call elsewhere (the next range after a gap) drops it and reads afresh.
  class DSWare_Disk_Reader : public Disk_Reader {
  public:
    explicit DSWare_Disk_Reader(DSWare_Disk_Backup& backup) : Disk_Reader(backup) {}
    ~DSWare_Disk_Reader() override;
    ssize_t read(void*& out, unsigned long long maxlen, long long offset) override;

  private:
    char* buffer_ = nullptr;  // the bytes of the last block not handed out yet
    ssize_t remaining_ = 0;   // how many
    long long next_offset_ = -1;  // the disk offset of buffer_[0]
    File_Reader reader_;
  };

  // The device's read unit.
  static constexpr std::size_t READ_BLOCK = 8192;

  DSWare_Disk_Backup(VM_Backup& vm_backup, Volume_var disk) : Disk_Backup(vm_backup, std::move(disk)) {}
  ~DSWare_Disk_Backup() override;

  bool prepare() override;
  bool get_changed_blocks() override;
  bool prepare_cleanup() override;
  std::unique_ptr<Disk_Reader> make_reader() override;

  const fusionstorage::VBS_CLI_Wrapper* vbs_client() const { return vbs_client_.get(); }

private:
  VBS_Client_ptr vbs_client_;
};

} // namespace fusioncompute
