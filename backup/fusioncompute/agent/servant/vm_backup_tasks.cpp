// VM_Backup, second half: disk tasks, progress record, catalog commit, result and clean-up.
#include "backup/fusioncompute/agent/servant/vm_backup.h"

#include "backup/fusioncompute/agent/common/committed_pieces.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/servant/chunk_backup.h"
#include "backup/fusioncompute/agent/servant/piece_owner.h"
#include "backup/fusioncompute/agent/servant/servant_catalog.h"
#include "backup/fusioncompute/agent/servant/servant_utils.h"
#include "backup/fusioncompute/agent/servant/snapshot_sweep.h"
#include "backup/models/task/thread_task_scheduler.h"
#include "backup/qorv/check_macros.h"
#include "platform/catalog/catalog_operator.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/job/minor_resource_id.h"
#include "platform/job/uuid.h"

#include <ace/Log_Msg.h>

#include <algorithm>

namespace fusioncompute {

// The three sizes below each sum one per-disk figure over all of disks_, independent disks
// included; with no disks each sum is 0. size() gives the progress total and the set size, and
// storaged_size() gives the pool storage entry.
std::uint64_t VM_Backup::storaged_size() const
{
  std::uint64_t n = 0;
  for (const auto& d : disks_)
    n += d.second->storaged_size();
  return n;
}

std::uint64_t VM_Backup::source_size() const
{
  std::uint64_t n = 0;
  for (const auto& d : disks_)
    n += d.second->source_size();
  return n;
}

std::uint64_t VM_Backup::size() const
{
  std::uint64_t n = 0;
  for (const auto& d : disks_)
    n += d.second->size();
  return n;
}

// An empty disks_ counts as failure, so a VM without disks never commits a catalog.
bool VM_Backup::all_disks_successed() const
{
  return !disks_.empty() && std::all_of(disks_.begin(), disks_.end(), [](const auto& d) {
    return d.second->succeeded();
  });
}

bool VM_Backup::activate_backup_tasks()
{
  // The totals count every disk in disks_, also the independent ones that enqueue_disks skips.
  start_progress(size(), disks_.size());

  Thread_Task_Scheduler<Disk_Backup> scheduler(1024);
  scheduler.register_stop_callback([this] { return is_stopped(); });
  // A negative setting is clamped to 0 before the unsigned cast, so -1 becomes 0 and not
  // 4294967295.
  const int disks_per_vm = param_.parallelism_.disks_per_vm;
  scheduler.enable_owner_limit(static_cast<unsigned int>(std::max(disks_per_vm, 0)));
  scheduler.enable_retry(param_.retry_.max_retries,
                         static_cast<unsigned int>(param_.max_seconds_retry_));
  // One thread per disk, up to disks_per_vm: 3 disks with a limit of 8 spawn 3 threads, and 10
  // disks with a limit of 4 spawn 4.
  const int threads = static_cast<int>(
    std::min<long long>(static_cast<long long>(disks_.size()), disks_per_vm));
  ACE_DEBUG((LM_INFO, "Spawned %d threads to backup the disks of VM %s(%s).\n", threads,
             vm_.name().c_str(), vm_.uuid().c_str()));
  // The latch is armed inside enqueue_disks before activate, so it is in place before any disk can
  // finish.
  if (!enqueue_disks(scheduler))
    return false;
  if (!scheduler.activate(threads,
                          [](const std::shared_ptr<Disk_Backup>& d) { return d->backup(); }))
    return false;
  // Only the scheduler's own result comes back here. The catalog commit and the final progress
  // state come from on_finished, which the latch's last count runs.
  return scheduler.wait();
}

bool VM_Backup::enqueue_disks(Thread_Task_Scheduler<Disk_Backup>& scheduler)
{
  // Only enqueued disks are counted, so the latch ends after the last non-independent disk: with 4
  // disks, 1 of them independent, it counts down from 3.
  std::int64_t count = 0;
  for (const auto& d : disks_) {
    const std::shared_ptr<Disk_Backup>& disk = d.second;
    if (disk->independent())
      continue;
    const std::string identity = disk_identity(*disk);
    if (!scheduler.enqueue_task(disk, disk->uuid().c_str(), 0, identity.c_str(), nullptr)) {
      ACE_ERROR((LM_ERROR, "Failed to enqueue backup task for disk %s(%s) of VM %s(%s).\n",
                 disk->name().c_str(), disk->uuid().c_str(), vm_.name().c_str(),
                 vm_.uuid().c_str()));
      // A refused enqueue returns before any latch is armed. end_progress later closes the running
      // record as failed.
      return false;
    }
    ++count;
  }
  arm_countdown(count, [this] { return on_finished(); });
  return true;
}

bool VM_Backup::on_finished()
{
  // This runs as the latch's action when the last enqueued disk counts down.
  const bool ok = all_disks_successed();
  // The commit decides the outcome the progress record shows: a set that could not be committed
  // is no completed backup.
  const bool committed = ok && save_catalog();
  close_progress(committed);
  return committed;
}

bool VM_Backup::save_catalog()
{
  ACE_DEBUG((LM_INFO, "Saving catalog for VM %s(%s).\n", vm_.name().c_str(), vm_.uri().c_str()));
  FusionCompute_Backup_Set set;
  set.vm_name = vm_.name();
  set.vm_uuid = vm_.uuid();
  set.vm_uri = vm_.uri();
  set.location_urn = vm_.location_urn();
  set.os_type = vm_.os_type();
  set.boot_firmware = vm_.boot_firmware();
  set.os_version = vm_.os_version();
  // A cumulative run whose real type is cumulative takes the last set's snapshot URN and reads CPU
  // and memory from the VM record. Any other run takes all three from this run's snapshot.
  if (is_cumulative_backup() && real_backup_type_ == JOB_DEFINITION_SUBTYPE_CUMULATIVE) {
    set.snapshot_urn = last_bset_.snapshot_urn;
    set.cpu_count = vm_.cpu_quantity();
    set.memory_mbytes = vm_.memory_quantity();
  } else {
    const std::shared_ptr<VM_Snapshot> snap = vm_.snapshot().lock();
    // An expired snapshot makes the check return false, so no set is committed.
    QORV_CHECK_NULL(snap.get(), false);
    set.snapshot_urn = snap->urn;
    set.cpu_count = snap->core_num;
    set.memory_mbytes = snap->memory_size;
  }
  for (const Network_Adapter& n : vm_.nics()) {
    FusionCompute_Backup_Set::Network_Adapter a;
    a.name = n.name;
    a.ip = n.ip;
    a.mac = n.mac;
    a.port_group_urn = n.port_group_urn;
    a.port_group_name = n.port_group_name;
    a.sequence_num = n.sequence_num;
    set.network_adapters.push_back(std::move(a));
  }
  for (const Volume_var& v : vm_.volumes()) {
    FusionCompute_Backup_Set::Volume o;
    o.name = v->name;
    o.urn = v->urn;
    o.uuid = v->uuid;
    o.pci_type = v->pci_type;
    o.storage_type = v->storage_type;
    o.datastore_urn = v->datastore_urn;
    o.thin = v->thin;
    o.quantity = v->quantity;
    o.sequence_num = v->sequence_num;
    // A volume with no matching backed-up disk is still listed, with the default block size; only
    // a warning is logged.
    const auto d = disks_.find(v->uuid);
    if (d == disks_.end())
      ACE_DEBUG((LM_WARNING, "Failed to find disk of VM %s(%s) by uuid %s.\n", vm_.name().c_str(),
                 vm_.uuid().c_str(), v->uuid.c_str()));
    else
      o.block_size = static_cast<std::uint32_t>(d->second->block_size());
    // The snapshot fields are filled only while the volume's current snapshot is still alive.
    if (const std::shared_ptr<Vol_Snapshot> s = v->curr_snapshot.lock()) {
      o.snapshot.uuid = s->uuid;
      o.snapshot.snap_name_on_dev = s->snap_name_on_dev;
      o.snapshot.chg_id = s->chg_id;
    }
    set.volumes.push_back(std::move(o));
  }
  set.name = param_.catalog_.name;
  set.host_uuid = param_.catalog_.host_uuid;
  set.agent = param_.catalog_.agent;
  set.type = job_def_subtype_to_string(param_.backup_type_);
  set.instance_version = param_.catalog_.instance_version;
  // The set's URI is the host UUID and the job definition id, joined by a slash.
  set.uri = param_.catalog_.host_uuid + "/" + param_.def_id_;
  set.uuid = bset_uuid_string();
  if (job_act_)
    set.uid = uuid_binary_to_string(job_act_->uid);
  // The run's id as the pieces' paths hold it: the activity record already holds the next run's
  // id when this servant outlived its run.
  set.job_activity_id = param_.activity_id_;
  // Start and end times are stored as 32-bit values.
  set.start_time = static_cast<std::uint32_t>(start_time_);
  set.job_def_id = param_.def_id_;
  set.resource_uuid = param_.resource_uuid_;
  set.resource_name = vm_.name();
  set.minor_resource_id = compute_minor_resource_id(param_.resource_uuid_, vm_.uuid());
  set.incarnation = last_incarnation_;
  // The restore of this set replays the chain of the sets it was read against.
  if (set.incarnation != set.uuid)
    set.base_uuid = last_bset_.uuid;
  set.size = static_cast<std::int64_t>(size());
  set.source_size = static_cast<std::int64_t>(source_size());
  // One piece per chunk of every disk, with the disk's UUID as its object. The restore matches
  // each piece to a volume by that UUID.
  for (const auto& d : disks_) {
    for (const Disk_Backup::Chunk_ptr& c : d.second->chunks()) {
      Backup_Piece p;
      p.path = get_compatible_bset_path(d.second->get_chunk_location(c->id()));
      p.size = static_cast<std::int64_t>(c->size());
      p.object = d.second->uuid();
      set.pieces.push_back(std::move(p));
    }
  }
  json_spirit::Object attrs;
  attrs["code_name"] = "sorvel";
  // The pool entry records the bytes actually stored, not the source size.
  set.add_storage(param_.catalog_.pool_uuid, static_cast<std::int64_t>(storaged_size()), attrs);

  RESTful_Catalog_Operator op(param_.backupd_host_, param_.backupd_port_, param_.backupd_ssl_,
                              param_.access_key_, -1, param_.max_seconds_retry_);
  // The end time is taken just before the commit, after the whole set has been built.
  set.end_time = static_cast<std::uint32_t>(::time(nullptr));
  if (!op.commit(set, true)) {
    ACE_ERROR((LM_ERROR, "Failed to commit backup catalog for VM %s(%s).\n", vm_.name().c_str(),
               vm_.uuid().c_str()));
    return false;
  }
  return true;
}

// ---- result and clean-up -----------------------------------------------------------------------

void VM_Backup::report_result(bool ok, json_spirit::Value& result)
{
  if (ok)
    ACE_DEBUG((LM_INFO, "Succeeded to back up VM %s(%s).\n", vm_.name().c_str(),
               vm_.uuid().c_str()));
  else
    ACE_ERROR((LM_ERROR, "Failed to back up VM %s(%s).\n", vm_.name().c_str(),
               vm_.uuid().c_str()));
  // The disk scheduler has ended: no disk or chunk task runs any more.
  end_progress();
  // The order matters: progress is closed first, then a failed run removes its chunk images, then
  // snapshots are cleaned and, only on success, swept. The journal is settled last, so it still
  // holds whatever those steps could not remove.
  if (!ok)
    remove_chunk_images();
  cleanup();
  if (ok)
    sweep_snapshots();
  settle_journal(param_);

  // A result that is not an object is replaced. Keys already in an object stay, and the keys below
  // are overwritten.
  if (result.type() != json_spirit::obj_type)
    result = json_spirit::Object();
  json_spirit::Object& o = result.get_obj();
  // The code follows the caller's ok and is not recomputed here.
  o["code"] = static_cast<int>(ok ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED);
  o["storaged_size"] = static_cast<unsigned long long>(storaged_size());
  o["source_size"] = static_cast<unsigned long long>(source_size());
  o["set_size"] = static_cast<unsigned long long>(size());
  o["vm_uuid"] = vm_.uuid();
}

void VM_Backup::remove_chunk_images()
{
  // If no chunk succeeded, no image was kept, so the catalog is not queried at all.
  const bool any = std::any_of(disks_.begin(), disks_.end(), [](const auto& d) {
    return std::any_of(d.second->chunks().begin(), d.second->chunks().end(),
                       [](const Disk_Backup::Chunk_ptr& c) { return c->succeeded(); });
  });
  if (!any)
    return;
  // What a committed set names is that set's, whoever wrote the path last.
  json_spirit::Object q;
  q["vm_uuid"] = vm_.uuid();
  std::vector<FusionCompute_Backup_Set> sets;
  // A catalog that cannot be read keeps every image, because none can be shown to be free.
  if (!get_catalogs(param_, "catalogs", q, sets)) {
    ACE_ERROR((LM_ERROR, "The chunk images of the failed backup of VM %s(%s) are kept: the catalog does not read, so it cannot be told that no committed backup set names them.\n",
               vm_.name().c_str(), vm_.uuid().c_str()));
    return;
  }
  for (const auto& d : disks_) {
    const Disk_Backup& disk = *d.second;
    if (disk.chunks().empty())
      continue;
    Client_IO_Ex io;
    // Each disk opens its own connection. A connection that fails skips only that disk's chunks.
    if (!io.connect(param_.pool_url_, param_.io_opts_)) {
      ACE_ERROR((LM_ERROR, "Failed to connect to '%s' for removing the chunks of disk %s(%s): %s.\n",
                 param_.pool_url_.c_str(), disk.name().c_str(), disk.uuid().c_str(),
                 io.error_text()));
      continue;
    }
    for (const Disk_Backup::Chunk_ptr& c : disk.chunks()) {
      if (!c->succeeded())
        continue;  // a failed chunk removed its own image
      const std::string location = disk.get_chunk_location(c->id());
      // A location that any committed set of this VM names is never removed, even if this run
      // wrote it.
      if (const FusionCompute_Backup_Set* s = set_naming_piece(sets, location)) {
        ACE_ERROR((LM_WARNING, "The chunk %d in '%s' of the disk %s(%s) is named by the committed backup set %s(%s): it is left in place.\n",
                   c->id(), location.c_str(), disk.name().c_str(), disk.uuid().c_str(),
                   s->name.c_str(), s->uuid.c_str()));
        continue;
      }
      // Only an image whose header names this run's set is this run's: an earlier run of this VM
      // given the same id may have stored its own there.
      std::string why;
      // own falls through to the removal. empty needs no removal. foreign and unread images are
      // kept.
      switch (look_at_place(io, location, bset_uuid_string(), why)) {
      case Place_Check::own:
        break;
      case Place_Check::empty:
        continue;
      case Place_Check::foreign:
        ACE_ERROR((LM_WARNING, "The chunk %d in '%s' of the disk %s(%s) holds a piece of the backup set %s, not of the failed backup of VM %s(%s): it is left in place.\n",
                   c->id(), location.c_str(), disk.name().c_str(), disk.uuid().c_str(),
                   why.c_str(), vm_.name().c_str(), vm_.uuid().c_str()));
        continue;
      case Place_Check::unread:
        ACE_ERROR((LM_ERROR, "The chunk %d in '%s' of the disk %s(%s) of the failed backup of VM %s(%s) is kept: it cannot be told whose it is (%s).\n",
                   c->id(), location.c_str(), disk.name().c_str(), disk.uuid().c_str(),
                   vm_.name().c_str(), vm_.uuid().c_str(), why.c_str()));
        continue;
      }
      ACE_DEBUG((LM_INFO, "Remove the chunk %d in '%s' of the disk %s(%s) of the failed backup of VM %s(%s).\n",
                 c->id(), location.c_str(), disk.name().c_str(), disk.uuid().c_str(),
                 vm_.name().c_str(), vm_.uuid().c_str()));
      // A failed removal is only logged, and the loop goes on with the next chunk.
      if (!io.remove(location))
        ACE_ERROR((LM_ERROR, "Failed to remove %s from io: %s.\n", location.c_str(),
                   io.error_text()));
    }
  }
}

bool VM_Backup::prepare_cleanup()
{
  // Every disk's prepare_cleanup runs even after one fails; the result is false if any failed.
  bool ok = true;
  for (const auto& d : disks_)
    if (!d.second->prepare_cleanup())
      ok = false;
  return ok;
}

void VM_Backup::cleanup()
{
  const std::shared_ptr<VM_Snapshot> snap_var = vm_.snapshot().lock();
  VM_Snapshot* const snap = snap_var.get();
  // A missing snapshot or snapshot manager ends the clean-up at once.
  QORV_CHECK_NULL(snap);
  QORV_CHECK_NULL(snapshot_mgr_.get());
  // A failed release is tried once more (VRM refuses to delete a snapshot that a live resource
  // uses); whatever its outcome the snapshot is dealt with, so that a resource VRM will not let
  // go never keeps the snapshot too. The resources' own destructors try the release again.
  if (!prepare_cleanup() && !prepare_cleanup())
    ACE_ERROR((LM_ERROR,
               "Interrupted to clean up VM %s(%s), unexpected error in prepare clean up process.\n",
               vm_.name().c_str(), vm_.uri().c_str()));
  // This run's snapshot is deleted when the backup is full or cumulative, when it is not to be
  // kept, or when any disk failed. Otherwise it stays as the next run's base, and the previous
  // reserved snapshot is removed below.
  if (is_full_backup() || real_backup_type_ == JOB_DEFINITION_SUBTYPE_CUMULATIVE ||
      !need_keep_last_snapshot() || !all_disks_successed()) {
    snapshot_mgr_->del(*snap, 3600);
    return;
  }
  if (last_snapshot_missing_) {
    // Looked for at the start and not found: looking again would only log its absence as an
    // error in a run that succeeded. Should it answer again, the sweep after the commit deletes it.
    ACE_DEBUG((LM_INFO, "The last snapshot %s of VM %s(%s) was not found at the start of the run: no reserved snapshot to clean up.\n",
               last_bset_.snapshot_urn.c_str(), vm_.name().c_str(), vm_.uri().c_str()));
    return;
  }
  // An empty URN means there is no earlier snapshot to remove.
  if (!last_bset_.snapshot_urn.empty()) {
    ACE_DEBUG((LM_INFO, "Clean up the reserved last snapshot %s of VM %s(%s).\n",
               last_bset_.snapshot_urn.c_str(), vm_.name().c_str(), vm_.uri().c_str()));
    cleanup_reserved_snaps();
  }
}

void VM_Backup::sweep_snapshots()
{
  QORV_CHECK_NULL(snapshot_mgr_.get());
  const std::shared_ptr<VM_Snapshot> snap = vm_.snapshot().lock();
  // Passes this run's snapshot URN, or an empty string once that snapshot is gone.
  sweep_backup_snapshots(param_, vm_, *snapshot_mgr_, snap ? snap->urn : std::string(),
                         param_.retry_.max_waiting_timeout);
}

void VM_Backup::cleanup_reserved_snaps()
{
  std::string uri;
  urn_to_uri(last_bset_.snapshot_urn, uri);
  // Existence is checked first, so a missing snapshot is only logged and no delete is sent.
  if (snapshot_mgr_->exist(uri)) {
    snapshot_mgr_->del(uri, 3600);
    return;
  }
  ACE_ERROR((LM_ERROR, "Failed to find the last snapshot '%s' of VM %s(%s), do not need to clean up.\n",
             uri.c_str(), vm_.name().c_str(), vm_.uri().c_str()));
}

} // namespace fusioncompute
