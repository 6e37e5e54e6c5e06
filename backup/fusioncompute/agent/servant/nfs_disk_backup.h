#pragma once
// The backup of a disk stored as a file on an NFS datastore. The changed blocks come from VRM's
// change-block bitmap of the VM snapshot (one bit per 2 MiB, query_normal); the bytes are read
// from the snapshot's disk file through a VRM backup resource, which exposes the file on a CNA
// host, and CNA clients connected to it (TLS exactly when VRM handed out a certificate).
//
//   get_changed_blocks (VRM only) -> prepare: resource + first client -> chunks read through
//   pooled clients -> prepare_cleanup / destructor: clients closed, resource released
//
// A CNA client is driven by one thread at a time: each chunk's reader borrows a client of its
// own from the disk's pool (the first made by prepare, more on demand when several chunks of the
// disk run at once) and gives it back when the chunk ends. The resource is shared by the readers
// under resource_lock_.
#include "backup/fusioncompute/agent/client/fusioncompute_client.h"
#include "backup/fusioncompute/agent/resource/normal_resource.h"
#include "backup/fusioncompute/agent/servant/disk_backup.h"
#include "backup/fusioncompute/agent/servant/read_ahead.h"

#include <memory>
#include <mutex>
#include <vector>

namespace fusioncompute {

class NFS_Disk_Backup : public Disk_Backup {
public:
  class NFS_Disk_Reader : public Disk_Reader {
  public:
    explicit NFS_Disk_Reader(NFS_Disk_Backup& backup) : Disk_Reader(backup) {}
    ~NFS_Disk_Reader() override;
    ssize_t read(void*& buf, unsigned long long maxlen, long long offset) override;
    // The next pieces are read on the client while the chunk compresses and writes the one
    // before (two ahead at most).
    void read_ahead(const std::vector<Block>& ranges, std::uint64_t unit) override;

  private:
    // Reads into buf through the borrowed client.
    ssize_t read_into_(void* buf, std::uint64_t len, std::uint64_t offset);

    std::shared_ptr<FusionCompute_Client> cli_;  // borrowed from the disk's pool on first read
    std::unique_ptr<Read_Ahead> ahead_;          // declared last: its thread ends first
  };

  NFS_Disk_Backup(VM_Backup& vm_backup, Volume_var disk) : Disk_Backup(vm_backup, std::move(disk)) {}
  ~NFS_Disk_Backup() override;

  bool prepare() override;
  bool get_changed_blocks() override;
  bool prepare_cleanup() override { return cleanup(); }
  std::unique_ptr<Disk_Reader> make_reader() override;

  // Closes the clients and releases the resource; false when the release failed (the resource
  // is kept, so that the destructor tries again).
  bool cleanup();

  const std::shared_ptr<Normal_Resource>& resource() const { return resource_; }
  // Clients made for this disk so far (the first by prepare).
  std::size_t clients_made() const;

private:
  friend class NFS_Disk_Reader;
  std::shared_ptr<FusionCompute_Client> make_client_i();
  std::shared_ptr<FusionCompute_Client> borrow_client();
  void give_back_client(std::shared_ptr<FusionCompute_Client> cli);
  bool prolong();

  std::shared_ptr<Normal_Resource> resource_;
  std::shared_ptr<FusionCompute_Client> cli_;  // the client made by prepare
  Volume::LUN_WWNs luns_;
  mutable std::mutex resource_lock_;  // guards resource_'s use by readers, idle_, clients_made_
  std::vector<std::shared_ptr<FusionCompute_Client>> idle_;
  std::vector<std::shared_ptr<FusionCompute_Client>> all_;  // every client made, for cleanup
  std::size_t clients_made_ = 0;
};

} // namespace fusioncompute
