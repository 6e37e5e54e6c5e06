#pragma once
// The restore of a disk stored as a file on an NFS datastore (and of disks of unknown storage
// types). VRM opens a restore resource that exposes the target volume's disk file on a CNA host;
// one CNA client, connected to it with the file open for writing, writes every range (TLS
// exactly when VRM handed out a certificate).
//
//   prepare: resource + client -> chunks, one at a time on one thread, write through the client
//   -> finish: the file closed on the CNA host (the last writes confirmed)
//   -> release: client closed, resource released (the destructor tries again)
#include "backup/fusioncompute/agent/client/fusioncompute_client.h"
#include "backup/fusioncompute/agent/resource/normal_resource.h"
#include "backup/fusioncompute/agent/servant/disk_restore.h"

#include <memory>

namespace fusioncompute {

class NFS_Disk_Restore : public Disk_Restore {
public:
  class NFS_Disk_Writer : public Disk_Writer {
  public:
    explicit NFS_Disk_Writer(NFS_Disk_Restore& restore) : Disk_Writer(restore) {}
    bool write(const void* buf, std::uint64_t buf_len, off64_t offset) override;
  };

  NFS_Disk_Restore(VM_Restore& vm_restore, const FusionCompute_Backup_Set::Volume& vol)
    : Disk_Restore(vm_restore, vol)
  {
  }
  ~NFS_Disk_Restore() override;

  // The client is one connection: chunks run one after the other.
  bool support_parallel_restore() const override { return false; }
  std::size_t block_size() const override;
  // Two buffers: one range is read and decompressed while the one before is written.
  std::size_t write_buffers() const override { return 2; }
  bool prepare() override;
  std::unique_ptr<Disk_Writer> make_writer() override;
  bool finish() override;
  bool release() override;

  const std::shared_ptr<Normal_Resource>& resource() const { return resource_; }

private:
  friend class NFS_Disk_Writer;

  std::shared_ptr<Normal_Resource> resource_;
  std::shared_ptr<FusionCompute_Client> cli_;
};

} // namespace fusioncompute
