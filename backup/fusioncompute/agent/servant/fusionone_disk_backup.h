#pragma once
// The backup of a disk on FusionOne storage, which keeps every volume as a Ceph RBD image. A
// Ceph client connects with the user and configuration file of the datastore's registered
// storage row; the image is opened at the RBD snapshot that this backup's VM snapshot made, so
// the changed blocks (an RBD diff against the base set's RBD snapshot) and the bytes read are
// those of that point in time, whatever the VM writes meanwhile.
//
//   get_changed_blocks: client, image at the snapshot, RBD diff -> prepare: snapshot id
//   -> chunk readers share the one open image (librbd allows concurrent reads)
//
// The storage row's user and configuration path and VRM's volume URL and snapshot id are outside
// input: each is checked before Ceph sees it.
#include "backup/fusioncompute/agent/servant/disk_backup.h"
#include "platform/ceph/ceph_client.h"
#include "platform/ceph/ceph_image.h"

#include <memory>
#include <string>

namespace fusioncompute {

class FusionOne_Disk_Backup : public Disk_Backup {
public:
  using Ceph_Client_ptr = std::unique_ptr<ceph::Ceph_Client>;

  class FusionOne_Disk_Reader : public Disk_Reader {
  public:
    explicit FusionOne_Disk_Reader(FusionOne_Disk_Backup& backup) : Disk_Reader(backup) {}
    ~FusionOne_Disk_Reader() override;
    ssize_t read(void*& out, unsigned long long maxlen, long long offset) override;
  };

  FusionOne_Disk_Backup(VM_Backup& vm_backup, Volume_var disk) : Disk_Backup(vm_backup, std::move(disk)) {}
  // The image goes before the client that opened it.
  ~FusionOne_Disk_Backup() override;

  bool prepare() override;
  bool get_changed_blocks() override;
  std::unique_ptr<Disk_Reader> make_reader() override;

  const std::string& snapshot_id() const { return snapshot_id_; }
  // The URL the image was opened with ("ceph://pool/image@snapshot").
  const std::string& image_url() const { return image_url_; }

private:
  // The RBD snapshot id of this volume in the VM snapshot at uri; empty when there is none.
  std::string base_snapshot_id();

  Ceph_Client_ptr ceph_;
  ceph::Ceph_Image img_;
  std::string snapshot_id_;
  std::string image_url_;
};

// Checks of a storage row's Ceph user and configuration file before a client is made with
// them; false with the reason in why.
bool check_ceph_storage(const std::string& username, const std::string& config_file_path,
                        std::string& why);
// "ceph://" and VRM's volume URL, at the RBD snapshot when one is given; empty when the URL
// (pool/image or pool/namespace/image) or the snapshot id is not a safe RBD name.
std::string rbd_image_url(const std::string& volume_url, const std::string& snapshot);

} // namespace fusioncompute
