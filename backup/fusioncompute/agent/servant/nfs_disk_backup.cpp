/*
 * Backs up one disk by reading the VM snapshot's changed ranges through clients of a VRM backup
 * resource. get_changed_blocks gets the changed blocks from query_normal, turns them into bytes
 * and splits them into one partition per worker. prepare creates the resource, looks up the LUN
 * WWNs in SAN mode and puts a first client into the idle pool. Each reader borrows a client on its
 * first read, prolongs the resource before every read and gives the client back when it is
 * destroyed. cleanup closes every client made and releases the resource; the pool, the count and
 * the resource pointer are shared under resource_lock_.
 */
#include "backup/fusioncompute/agent/servant/nfs_disk_backup.h"

#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/servant/servant_utils.h"
#include "backup/fusioncompute/agent/servant/vm_backup.h"
#include "backup/qorv/check_macros.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <limits>
#include <new>
#include <optional>

namespace fusioncompute {

NFS_Disk_Backup::~NFS_Disk_Backup()
{
  // The result is dropped; cleanup has already logged a failed release.
  cleanup();
}

bool NFS_Disk_Backup::get_changed_blocks()
{
  // The base's change id only while the run still is what was asked: after a fallback to full
  // the bitmap must cover every block, or the new chain's first set would hold a delta.
  std::string chg_id;
  if ((vm_backup_.is_incremental_backup() || vm_backup_.is_cumulative_backup()) &&
      is_subsequent_backup()) {
    // When the last set holds no entry for this disk, chg_id stays empty, the same value a full
    // run passes.
    if (const FusionCompute_Backup_Set::Volume* v = vm_backup_.last_bset().get_volume(uuid()))
      chg_id = v->snapshot.chg_id;
  }
  std::vector<Block> blocks;
  std::size_t bits = 0;
  // The blocks come back in units of bits bytes; on a negative result nothing is kept and
  // partitions_ is left as it was.
  if (query_normal(*disk_, chg_id, vcenter(), blocks, bits) < 0) {
    ACE_ERROR((LM_ERROR, "Failed to query the changed blocks in disk %s(%s) of VM %s(%s).\n",
               name().c_str(), disk_->urn.c_str(), vm_name(), vm_uuid()));
    return false;
  }
  // Units become bytes, for example with bits = 2097152 the block {3, 2} becomes {6291456,
  // 4194304}.
  for (Block& b : blocks) {
    b.offset *= bits;
    b.length *= bits;
  }
  // One partition per chunk worker: each chunk reads its range through a client of its own.
  const std::size_t n =
    static_cast<std::size_t>(std::max<std::int32_t>(param().parallelism_.workers_per_disk, 1));
  // A workers_per_disk of zero or less still gives one partition; when partitioning fails nullopt
  // makes the check return false.
  std::optional<Partitions> opt_part = partition_blocks(blocks, bits, n);
  QORV_CHECK_FALSE(opt_part, false);
  partitions_ = std::move(*opt_part);
  return true;
}

bool NFS_Disk_Backup::prepare()
{
  // The VM snapshot is held weakly and may be gone, which fails prepare.
  const std::shared_ptr<VM_Snapshot> snap = vm_backup_.vm().snapshot().lock();
  QORV_CHECK_NULL(snap.get(), false);
  VM_Backup& vm = vm_backup_;
  // The stop test captures the VM backup by reference, so resource_ must not outlive vm_backup_.
  resource_ = std::make_shared<Normal_Resource>(true, vcenter().vrm(),
                                                [&vm] { return vm.is_stopped(); });
  // Recorded as soon as VRM names it: a servant killed while it lives leaves it to the next
  // run of the VM.
  resource_->on_making(vm.journal_making(Run_Journal::RESOURCE));
  resource_->on_named(vm.journal_named(Run_Journal::RESOURCE));
  const int rc = resource_->create_resource(*disk_, param().vrm_info_.transport_host, snap->urn,
                                            std::string(), param().trans_mode_ == "lanssl", 7200);
  // Only the resource-limit codes end prepare here, and they are logged at info level rather than
  // as errors.
  if (rc == BACKUP_RESC_LIMIT || rc == BACKUP_AND_RESTORE_RESC_LIMIT) {
    ACE_DEBUG((LM_INFO, "Failed to prepare NFS disk %s(%s) for backup: resource limit reached.\n",
               name().c_str(), disk_->urn.c_str()));
    return false;
  }
  // In SAN mode the LUN WWNs of the datastore under the disk's current snapshot are kept in luns_
  // for every client made later.
  if (param().trans_mode_ == "san") {
    const std::shared_ptr<Vol_Snapshot> disk_snap = disk_->curr_snapshot.lock();
    QORV_CHECK_NULL(disk_snap.get(), false);
    std::string ds_uri;
    urn_to_uri(disk_snap->datastore_urn, ds_uri);
    if (!vcenter().query_lun_wwns(ds_uri, luns_)) {
      ACE_ERROR((LM_ERROR, "Failed to query LUN WWNs of datastore %s for disk %s(%s) of VM %s(%s).\n",
                 ds_uri.c_str(), name().c_str(), disk_->urn.c_str(), vm_name(), vm_uuid()));
      return false;
    }
  }
  cli_ = make_client_i();
  QORV_CHECK_NULL(cli_.get(), false);
  std::lock_guard<std::mutex> guard(resource_lock_);
  // The first client waits in idle_ so that the first reader borrows it instead of making another.
  idle_.push_back(cli_);
  return true;
}

std::shared_ptr<FusionCompute_Client> NFS_Disk_Backup::make_client_i()
{
  // Reached from borrow_client with resource_lock_ held; a failed generate_client returns null and
  // is neither kept nor counted.
  std::shared_ptr<FusionCompute_Client> c = resource_->generate_client(
    luns_, param().retry_, param().sock_timeout_,
    param().trans_mode_ == "san" ? FusionCompute_Mode_SAN : FusionCompute_Mode_LAN);
  if (c) {
    all_.push_back(c);
    ++clients_made_;
  }
  return c;
}

std::shared_ptr<FusionCompute_Client> NFS_Disk_Backup::borrow_client()
{
  std::lock_guard<std::mutex> guard(resource_lock_);
  // Idle clients are reused last in, first out before any new one is made.
  if (!idle_.empty()) {
    std::shared_ptr<FusionCompute_Client> c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  // After cleanup has dropped the resource no client can be made, so the reader's read fails with
  // -1.
  if (!resource_)
    return nullptr;
  return make_client_i();
}

void NFS_Disk_Backup::give_back_client(std::shared_ptr<FusionCompute_Client> cli)
{
  // A reader that never borrowed passes null, which is ignored.
  if (!cli)
    return;
  std::lock_guard<std::mutex> guard(resource_lock_);
  idle_.push_back(std::move(cli));
}

bool NFS_Disk_Backup::prolong()
{
  std::lock_guard<std::mutex> guard(resource_lock_);
  // False once cleanup has released the resource.
  return resource_ && resource_->prolong(param().resource_.delay, param().resource_.update_interval);
}

std::size_t NFS_Disk_Backup::clients_made() const
{
  std::lock_guard<std::mutex> guard(resource_lock_);
  return clients_made_;
}

bool NFS_Disk_Backup::cleanup()
{
  std::lock_guard<std::mutex> guard(resource_lock_);
  // Clients still held by readers are closed too; the readers keep only their shared pointers.
  for (const std::shared_ptr<FusionCompute_Client>& c : all_)
    c->close();
  all_.clear();
  idle_.clear();
  cli_.reset();
  // Nothing left to release, so a second call after a successful one returns true.
  if (!resource_)
    return true;
  if (!resource_->release_resource()) {
    ACE_ERROR((LM_ERROR, "Failed to release backup task resource of disk %s(%s) of VM %s(%s).\n",
               name().c_str(), disk_->urn.c_str(), vm_name(), vm_uuid()));
    return false;
  }
  resource_.reset();
  return true;
}

std::unique_ptr<Disk_Backup::Disk_Reader> NFS_Disk_Backup::make_reader()
{
  // An allocation failure yields an empty pointer.
  return std::unique_ptr<Disk_Reader>(new (std::nothrow) NFS_Disk_Reader(*this));
}

NFS_Disk_Backup::NFS_Disk_Reader::~NFS_Disk_Reader()
{
  // The read-ahead's thread calls read_into_, which uses cli_, so it must end before the client
  // goes back to the pool.
  ahead_.reset();
  if (cli_)
    static_cast<NFS_Disk_Backup&>(disk_backup_).give_back_client(std::move(cli_));
}

void NFS_Disk_Backup::NFS_Disk_Reader::read_ahead(const std::vector<Block>& ranges,
                                                  std::uint64_t unit)
{
  // The pieces never exceed what a read without read-ahead answers.
  const std::uint64_t piece = std::min<std::uint64_t>(unit, disk_backup_.buffer_size());
  std::vector<Read_Ahead::Piece> plan = Read_Ahead::plan(ranges, piece);
  // No ranges, or a zero unit, leave ahead_ empty, so every read goes straight to the client.
  if (plan.empty())
    return;
  // The read-ahead's thread reads for the chunk's run: its errors are that run's.
  ahead_.reset(new (std::nothrow) Read_Ahead(
    with_open_attempts([this](void* buf, std::uint64_t len, std::uint64_t offset) {
      return read_into_(buf, len, offset);
    }),
    std::move(plan), 2));
}

ssize_t NFS_Disk_Backup::NFS_Disk_Reader::read(void*& buf, unsigned long long maxlen,
                                               long long offset)
{
  // A negative offset is rejected before it is cast to an unsigned offset.
  if (offset < 0)
    return -1;
  if (ahead_) {
    void* p = nullptr;
    // buf is set only on a positive result, so the caller's pointer is untouched on failure.
    const ssize_t r = ahead_->read(p, maxlen, static_cast<std::uint64_t>(offset));
    if (r > 0)
      buf = p;
    return r;
  }
  const unsigned long long len = init_buf(maxlen);
  // A length above ssize_t's maximum could not be returned as a count, so it fails.
  QORV_CHECK_CMP(len, >, static_cast<unsigned long long>(std::numeric_limits<ssize_t>::max()), -1);
  // A zero length returns 0 without touching the client.
  if (len == 0)
    return 0;
  const ssize_t r = read_into_(buf_.buff(), len, static_cast<std::uint64_t>(offset));
  if (r > 0)
    buf = buf_.buff();
  return r;
}

ssize_t NFS_Disk_Backup::NFS_Disk_Reader::read_into_(void* buf, std::uint64_t len,
                                                     std::uint64_t offset)
{
  NFS_Disk_Backup* const backup = dynamic_cast<NFS_Disk_Backup*>(&disk_backup_);
  QORV_CHECK_NULL(backup, -1);
  {
    // The resource is tested under the lock because cleanup may reset it from another thread.
    std::lock_guard<std::mutex> guard(backup->resource_lock_);
    QORV_CHECK_NULL(backup->resource_.get(), -1);
  }
  // One client per reader, borrowed on the first call and kept until the reader is destroyed.
  if (!cli_)
    cli_ = backup->borrow_client();
  QORV_CHECK_NULL(cli_.get(), -1);
  if (len == 0)
    return 0;
  // Each read first prolongs the resource, so a long chunk keeps the disk attached.
  if (!backup->prolong()) {
    ACE_ERROR((LM_ERROR, "Failed to keep the attachment of the disk %s(%s) of VM %s(%s).\n",
               backup->name().c_str(), backup->disk_->urn.c_str(), backup->vm_name(),
               backup->vm_uuid()));
    return -1;
  }
  return cli_->read_disk(buf, offset, len);
}

} // namespace fusioncompute
