/*
 * Backs up one FusionOne disk by reading its RBD image through a Ceph client. get_changed_blocks
 * validates the datastore's Ceph user and configuration file. It then builds the image URL at this
 * backup's own RBD snapshot, connects, and opens the image. Next it lists the blocks changed since
 * the base set's RBD snapshot and splits them into partitions for the per-disk workers. prepare
 * records the snapshot id. Each reader then reads ranges from the one shared open image into its
 * own buffer.
 */
#include "backup/fusioncompute/agent/servant/fusionone_disk_backup.h"

#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/servant/vm_backup.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/hex.h"
#include "platform/ceph/ceph_libs.h"

#include <ace/ACE.h>
#include <ace/Log_Msg.h>

#include <algorithm>
#include <new>
#include <optional>

namespace fusioncompute {

// Both checks must pass; why is written only on failure, and the user check runs first.
bool check_ceph_storage(const std::string& username, const std::string& config_file_path,
                        std::string& why)
{
  if (!ceph::is_safe_client_id(username)) {
    why = "the Ceph user '" + username + "' is not a Ceph client id";
    return false;
  }
  std::string reason;
  // reason is a phrase completing the sentence, appended after the quoted path.
  if (!ceph::check_config_path(config_file_path, &reason)) {
    why = "the Ceph configuration '" + config_file_path + "' " + reason;
    return false;
  }
  return true;
}

// Failure is an empty string rather than an error, so callers test one value.
std::string rbd_image_url(const std::string& volume_url, const std::string& snapshot)
{
  ceph::Image_Url u;
  // The volume URL names the image only: a snapshot in it would be read instead of ours.
  if (volume_url.find('@') != std::string::npos || !u.parse("ceph://" + volume_url))
    return std::string();
  const std::string url = "ceph://" + volume_url + (snapshot.empty() ? "" : "@" + snapshot);
  // Parsed again with the snapshot, so a bad snapshot id also yields an empty result.
  return u.parse(url) ? url : std::string();
}

FusionOne_Disk_Backup::~FusionOne_Disk_Backup()
{
  img_.close();
  ceph_.reset();
}

// Each missing piece gives an empty id: a first backup, a volume absent from the base set, no
// snapshot URN, an unconvertible URN, no snapshot manager, a failed query, or a snapshot without
// this disk. The listing then runs without a base.
std::string FusionOne_Disk_Backup::base_snapshot_id()
{
  const FusionCompute_Backup_Set& base = vm_backup_.last_bset();
  if (!is_subsequent_backup() || base.get_volume(uuid()) == nullptr || base.snapshot_urn.empty())
    return std::string();
  std::string uri;
  if (!urn_to_uri(base.snapshot_urn, uri))
    return std::string();
  ACE_DEBUG((LM_INFO, "The last snapshot uri for RBD disk %s(%s) is '%s'.\n", name().c_str(),
             uuid().c_str(), uri.c_str()));
  Snapshot_Manager* const mgr = vm_backup_.snapshot_mgr();
  VM_Snapshot snap;
  if (mgr == nullptr || !mgr->query(uri, snap))
    return std::string();
  // The volume is matched within the base snapshot by this disk's uri.
  const Vol_Snapshot_var vol_snap = snap.find(disk_->uri);
  if (!vol_snap)
    return std::string();
  ACE_DEBUG((LM_INFO, "The snapshot inner for snapshot '%s' of RBD disk %s(%s) is '%s'.\n",
             uri.c_str(), name().c_str(), uuid().c_str(), vol_snap->snapshot_inner.c_str()));
  return vol_snap->snapshot_inner;
}

bool FusionOne_Disk_Backup::get_changed_blocks()
{
  // Taken before the storage checks. An empty id is valid here and means no base.
  const std::string base_id = base_snapshot_id();
  const FusionCompute_Storage_Base* const storage = vm_backup_.get_storage(disk_->datastore_urn);
  if (storage == nullptr) {
    ACE_ERROR((LM_ERROR,
               "Can't backup VM %s(%s): its datastor '%s' was not registered. Please check datastor registration.\n",
               name().c_str(), uuid().c_str(), disk_->datastore_urn.c_str()));
    return false;
  }
  std::string why;
  if (!check_ceph_storage(storage->username, storage->config_file_path, why)) {
    ACE_ERROR((LM_ERROR, "Refused the Ceph storage %s of disk %s(%s): %s.\n", storage->urn.c_str(),
               name().c_str(), uuid().c_str(), why.c_str()));
    return false;
  }
  // The image is read at this backup's own RBD snapshot: what the VM writes after the snapshot
  // must not reach the set.
  const std::shared_ptr<VM_Snapshot> snap = vm_backup_.vm().snapshot().lock();
  // A VM snapshot already released (the weak pointer expired) counts as holding no RBD snapshot.
  const Vol_Snapshot_var vol_snap = snap ? snap->find(disk_->uri) : Vol_Snapshot_var();
  if (!vol_snap || vol_snap->snapshot_inner.empty()) {
    ACE_ERROR((LM_ERROR, "The snapshot of VM %s(%s) holds no RBD snapshot of disk %s(%s).\n",
               vm_name(), vm_uuid(), name().c_str(), uuid().c_str()));
    return false;
  }
  image_url_ = rbd_image_url(disk_->volume_url, vol_snap->snapshot_inner);
  // The base id is checked as an RBD name too, although only the id itself is passed to the
  // listing.
  if (image_url_.empty() || (!base_id.empty() && rbd_image_url(disk_->volume_url, base_id).empty())) {
    ACE_ERROR((LM_ERROR, "Refused the RBD image '%s' (snapshot '%s', base '%s') of disk %s(%s) of VM %s(%s).\n",
               disk_->volume_url.c_str(), vol_snap->snapshot_inner.c_str(), base_id.c_str(),
               name().c_str(), uuid().c_str(), vm_name(), vm_uuid()));
    return false;
  }

  // nothrow, so an allocation failure becomes the logged connect failure instead of an exception.
  ceph_.reset(new (std::nothrow) ceph::Ceph_Client(storage->username, true));
  json_spirit::Object configs;
  // The RBD cache is switched off before the configuration file is applied.
  configs["rbd_cache"] = "false";
  if (!ceph_ || !ceph_->set_configs(configs, false) ||
      !ceph_->set_configs(storage->config_file_path) || !ceph_->connect()) {
    ACE_ERROR((LM_ERROR, "Failed to connect to Ceph storage %s.\n", storage->urn.c_str()));
    if (ceph_)
      ACE_DEBUG((LM_INFO, "Ceph: %s.\n", ceph_->error_text().c_str()));
    return false;
  }
  ACE_DEBUG((LM_INFO, "The RBD url for disk %s(%s) of VM %s(%s) is %s.\n", name().c_str(),
             uuid().c_str(), vm_name(), vm_uuid(), image_url_.c_str()));
  if (!ceph_->open_image(image_url_, img_, true)) {
    ACE_ERROR((LM_ERROR, "Failed to open the RBD image '%s' of disk %s(%s) of VM %s(%s).\n",
               image_url_.c_str(), name().c_str(), uuid().c_str(), vm_name(), vm_uuid()));
    ACE_DEBUG((LM_INFO, "Ceph: %s.\n", ceph_->error_text().c_str()));
    return false;
  }
  ACE_DEBUG((LM_INFO, "The block size of disk %s(%s) in VM %s(%s) is %B.\n", name().c_str(),
             uuid().c_str(), vm_name(), vm_uuid(), block_size_));
  // The listing wants the block size as a power of two; for example, 4194304 gives 22, and a size
  // that is not a power of two gives a negative value.
  const int power = log2(block_size_, false);
  if (power < 0) {
    ACE_ERROR((LM_ERROR, "Failed to find the power of 2 for block size %u.\n",
               static_cast<unsigned>(block_size_)));
    return false;
  }
  ACE_DEBUG((LM_INFO, "The power of 2 for block size %u is %d.\n",
             static_cast<unsigned>(block_size_), power));
  std::vector<Block> blocks;
  VM_Backup& vm = vm_backup_;
  // The stop callback captures VM_Backup by reference so a long listing can end once the backup is
  // stopped.
  if (!img_.get_changed_blocks(base_id, blocks, power, Block(0, 0), param().valid_data_backup_,
                               [&vm] { return vm.is_stopped(); })) {
    ACE_ERROR((LM_ERROR, "Failed to list the changed blocks in disk %s(%s) of VM %s(%s).\n",
               name().c_str(), uuid().c_str(), vm_name(), vm_uuid()));
    ACE_DEBUG((LM_INFO, "Ceph: %s.\n", img_.error_text().c_str()));
    return false;
  }
  // The full block list is logged only in debug mode, since it can be long.
  if (ACE::debug()) {
    ACE_DEBUG((LM_INFO, "The changed blocks of disk %s(%s) of VM %s(%s) are:\n", name().c_str(),
               uuid().c_str(), vm_name(), vm_uuid()));
    for (const Block& b : blocks)
      ACE_DEBUG((LM_INFO, "    [%Q, %Q)\n", static_cast<unsigned long long>(b.offset),
                 static_cast<unsigned long long>(b.end())));
  } else {
    ACE_DEBUG((LM_INFO, "Successfully get the changed blocks in disk %s(%s) of VM %s(%s).\n",
               name().c_str(), uuid().c_str(), vm_name(), vm_uuid()));
  }
  // With no changed blocks, partitions_ is left untouched and the method still succeeds.
  if (!blocks.empty()) {
    // workers_per_disk at zero or below still yields one partition group.
    const std::size_t n =
      static_cast<std::size_t>(std::max<std::int32_t>(param().parallelism_.workers_per_disk, 1));
    std::optional<Partitions> opt_part = partition_blocks(blocks, block_size_, n);
    QORV_CHECK_FALSE(opt_part, false);
    partitions_ = std::move(*opt_part);
  }
  return true;
}

// Also fails unless the librados and librbd wrappers test true, and unless the VM snapshot is
// still alive with a non-empty RBD snapshot for this disk.
bool FusionOne_Disk_Backup::prepare()
{
  QORV_CHECK_EMPTY(disk_->volume_url, false);
  QORV_CHECK_FALSE(*ceph::Librados_Wrapper::instance(), false);
  QORV_CHECK_FALSE(*ceph::Librbd_Wrapper::instance(), false);
  const std::shared_ptr<VM_Snapshot> snap_var = vm_backup_.vm().snapshot().lock();
  const VM_Snapshot* const snap = snap_var.get();
  QORV_CHECK_NULL(snap, false);
  const Vol_Snapshot_var vol_snap = snap->find(disk_->uri);
  QORV_CHECK_NULL(vol_snap.get(), false);
  QORV_CHECK_EMPTY(vol_snap->snapshot_inner, false);
  ACE_DEBUG((LM_INFO, "The snapshot inner for snapshot '%s' of RBD disk %s(%s) is '%s'.\n",
             vol_snap->uuid.c_str(), name().c_str(), uuid().c_str(),
             vol_snap->snapshot_inner.c_str()));
  snapshot_id_ = vol_snap->snapshot_inner;
  return true;
}

std::unique_ptr<Disk_Backup::Disk_Reader> FusionOne_Disk_Backup::make_reader()
{
  // Null on allocation failure; the caller must test it.
  return std::unique_ptr<Disk_Reader>(new (std::nothrow) FusionOne_Disk_Reader(*this));
}

FusionOne_Disk_Backup::FusionOne_Disk_Reader::~FusionOne_Disk_Reader() = default;

ssize_t FusionOne_Disk_Backup::FusionOne_Disk_Reader::read(void*& out, unsigned long long maxlen,
                                                           long long offset)
{
  // The base reader holds a Disk_Backup; anything but a FusionOne one fails with -1.
  FusionOne_Disk_Backup* const backup = dynamic_cast<FusionOne_Disk_Backup*>(&disk_backup_);
  QORV_CHECK_NULL(backup, -1);
  // A zero-length read is refused as an error, not answered with 0.
  QORV_CHECK_CMP(maxlen, ==, 0, -1);
  QORV_CHECK_NULL(backup->ceph_.get(), -1);
  QORV_CHECK_FALSE(backup->img_, -1);
  // The buffer may hold less than maxlen, so the read is capped at n.
  const unsigned long long n = init_buf(maxlen);
  if (buf_.size() == 0 || n == 0) {
    ACE_ERROR((LM_ERROR,
               "Failed to read range [%Q %Q) from disk %s(%s) of VM %s(%s): no available buffer.\n",
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(offset) + n,
               backup->name().c_str(), backup->disk_->urn.c_str(), backup->vm_name(),
               backup->vm_uuid()));
    return -1;
  }
  const ssize_t r = backup->img_.read(static_cast<unsigned long long>(offset),
                                      static_cast<unsigned int>(n), buf_.buff(), 0);
  // out is set only when bytes came back. The return value is the image's count, or its negative
  // error, passed through unchanged.
  if (r > 0)
    out = buf_.buff();
  return r;
}

} // namespace fusioncompute
