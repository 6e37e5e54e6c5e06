#include "backup/fusioncompute/agent/servant/vm_restore.h"

#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "backup/fusioncompute/agent/common/restored_mark.h"
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/servant/restore_pieces_check.h"
#include "backup/fusioncompute/agent/servant/servant_catalog.h"
#include "backup/fusioncompute/agent/servant/vm_backup.h"
#include "backup/models/task/thread_task_scheduler.h"
#include "backup/qorv/check_macros.h"
#include "platform/catalog/catalog_operator.h"
#include "platform/job/job_types.h"
#include "platform/json/json_dump.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <map>
#include <set>

namespace fusioncompute {

VM_Restore::VM_Restore(VM_Restore_Param&& param)
  : VM_Base(param.backupd_host_, param.backupd_port_, param.backupd_ssl_, param.access_key_),
    param_(std::move(param))
{
  alerter_.alert_file_id(param_.def_id_);
}

VM_Restore::~VM_Restore()
{
  // The latch's callback reads the disks and the progress record: it goes first.
  progress_countdown_.reset();
}

// ---- the run -----------------------------------------------------------------------------------

bool VM_Restore::restore(json_spirit::Value& result)
{
  start_time_ = ::time(nullptr);
  const bool ok = restore_i();
  settle_journal(param_);
  unlock_vm();
  holder_locks_.release();
  // The disk scheduler has ended.
  end_progress();

  if (result.type() != json_spirit::obj_type)
    result = json_spirit::Object();
  json_spirit::Object& o = result.get_obj();
  o["code"] = static_cast<int>(ok ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED);
  o["storaged_size"] = static_cast<unsigned long long>(storaged_size());
  o["set_size"] = static_cast<unsigned long long>(set_size());
  o["source_size"] = static_cast<unsigned long long>(source_size());
  o["vm_uuid"] = vm_uuid();
  if (!deleted_vm_uri_.empty())
    o["deleted_vm_uri"] = deleted_vm_uri_;
  if (!holders_.empty() && (ok || writing_began_.load(std::memory_order_relaxed))) {
    json_spirit::Array shared;
    for (const Disk_Holder& h : holders_)
      shared.push_back(json_spirit::Value(vm_label(h.vm_name, h.vm_uuid)));
    o["disks_shared_with"] = std::move(shared);
  }
  const bool written = writing_began_.load(std::memory_order_relaxed);
  // A cancel is the reason, whatever error the cut-short reads and writes logged.
  if (!ok && is_canceled())
    o["error"] = "The restore of VM " + vm_label(vm_) + " was canceled " +
                 (written ? std::string("while it wrote the VM's disks")
                          : std::string("before it wrote anything to the VM"));
  // The job names the snapshot it took before the restore, from which the user brings the VM
  // back.
  if (!ok && is_original_restore() && written) {
    o["disks_written"] = true;
    if (all_written_)
      o["all_disks_written"] = true;
    const std::string back = param_.rollback_snap_uri_.empty()
                                 ? std::string(" No snapshot was taken before the restore.")
                                 : " The snapshot " + param_.rollback_snap_uri_ +
                                       " taken before the restore holds the VM as it was.";
    ACE_ERROR((LM_WARNING, "The restore over VM %s(%s) failed after it began to write its disks: "
               "they may hold neither what they held before nor the backup.%s\n",
               vm_.name().c_str(), vm_.uuid().c_str(), back.c_str()));
  }
  return ok;
}

bool VM_Restore::restore_i()
{
  bool ok = init() && load_catalogs() && prepare_disks() && check_restore_pieces(*this) &&
            activate_restore_tasks() && all_disks_successed();
  if (ok && !is_stopped() && !look_after_writing()) {
    all_written_ = true;
    ok = false;
  }
  // A stopped job is no successful restore, even when every step got through: the created VM
  // is deleted below, so the answer must not say it holds the data.
  // The disks' resources go before the VM is powered on or deleted: VRM keeps a resource of a
  // volume that is gone.
  release_disks();
  if (ok && is_stopped()) {
    ACE_ERROR((LM_ERROR, "The restore of VM %s(%s) was stopped.\n", vm_.name().c_str(),
               vm_.uuid().c_str()));
    ok = false;
  }
  if (ok) {
    // Said before the answer goes: a job killed before it reads the answer must not take this
    // VM for one it left half made. An existing target is marked too: it may be a VM a killed
    // restore left half made, which this restore has now written in full.
    if (!mark_restored(vm_.uuid(), param_.def_id_))
      ACE_ERROR((LM_WARNING, "The VM %s(%s) is restored, but the mark that says so cannot be "
                 "written in its state folder: the job strikes it off its own record, and should "
                 "the job not get that far, a later run may take the VM for one a restore left "
                 "half-made.\n", vm_.name().c_str(), vm_.uuid().c_str()));
    post_restore();
    ACE_DEBUG((LM_INFO, "Succeeded to restore VM %s(%s).\n", vm_.name().c_str(),
               vm_.uuid().c_str()));
    return true;
  }
  cleanup();
  ACE_ERROR((LM_ERROR, "Failed to restore VM %s(%s).\n", vm_.name().c_str(), vm_.uuid().c_str()));
  return false;
}

void VM_Restore::release_disks()
{
  for (const std::shared_ptr<Disk_Restore>& d : disks_)
    if (d)
      d->release();
}

bool VM_Restore::init()
{
  const std::string& vm_uri = param_.restore_target_vm_.vm_uri;
  if (job_act_.open(param_.def_id_.c_str(), Job_Activity_Path_Conf::basename, false, true, 0750) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to open job activity for VM(%s).\n", vm_uri.c_str()));
    return false;
  }
  if (!login_vcenter(param_.vrm_info_, vcenter_)) {
    alerter_.failed_to_login_vcenter();
    return false;
  }
  if (!vcenter_.get_vm(vm_uri, vm_)) {
    ACE_ERROR((LM_ERROR, "Failed to get VM(%s)'s detail from VCenter.\n", vm_uri.c_str()));
    return false;
  }
  if (progress_.open(param_.def_id_.c_str(), vm_.uuid().c_str(), false, true, 0750) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to init job progress handler for VM(%s).\n", vm_.uuid().c_str()));
    return false;
  }
  // Nothing of the VM is read or written before this: a backup of it that still runs would
  // otherwise commit a half-restored VM.
  if (!lock_target_and_holders())
    return false;
  if (!start_journal(param_)) {
    ACE_ERROR((LM_ERROR, "Failed to restore VM %s(%s): its run cannot be recorded.\n",
               vm_.name().c_str(), vm_.uuid().c_str()));
    return false;
  }
  return init_io_factory();
}

bool VM_Restore::init_io_factory()
{
  IO_Connection_Factory::Options o;
  o.is_restore = true;
  o.ssl = param_.backupd_ssl_;
  o.port = param_.backupd_port_;
  o.host = param_.backupd_host_;
  o.access_key = param_.access_key_;
  o.device_uuid = param_.target_device_id_;
  o.client_io_opts = param_.io_opts_;
  o.retry_seconds = static_cast<std::int32_t>(param_.max_seconds_retry_);
  if (!io_factory_.init(std::move(o))) {
    ACE_ERROR((LM_ERROR, "Failed to restore VM %s(%s): can't init io factory.\n",
               vm_.name().c_str(), vm_.urn().c_str()));
    return false;
  }
  return true;
}

bool VM_Restore::query_catalog(const json_spirit::Object& query, json_spirit::Value& out)
{
  RESTful_Catalog_Operator op(param_.backupd_host_, param_.backupd_port_, param_.backupd_ssl_,
                              param_.access_key_, -1, param_.max_seconds_retry_);
  if (op.get_view("fusioncompute", "restore2", query, out))
    return true;
  ACE_ERROR((LM_ERROR, "Catalog view 'restore2' failed: %s.\n", op.error_text().c_str()));
  return false;
}

bool VM_Restore::load_catalogs()
{
  json_spirit::Object query;
  query["resource_uuid"] = param_.resource_uuid_;
  query["vm_uuid"] = vm_uuid();
  if (!param_.timepoint_.empty())
    query["timepoint"] = param_.timepoint_;
  if (!param_.bset_uuid_.empty())
    query["set_uuid"] = param_.bset_uuid_;
  // The chunks are read from this pool: the set must be one it holds, not the VM's latest
  // set in another pool.
  if (!param_.pool_uuid_.empty())
    query["pool_uuid"] = param_.pool_uuid_;

  json_spirit::Value val;
  if (!query_catalog(query, val)) {
    ACE_ERROR((LM_ERROR, "Failed to load catalogs for FusionCompute VM %s(%s).\n",
               vm_uuid().c_str(), vm_name().c_str()));
    return false;
  }
  if (val.type() != json_spirit::array_type) {
    ACE_ERROR((LM_EMERGENCY, "Unexpected error in %N:%l, val is not array!\n"));
    return false;
  }
  const json_spirit::Array& arr = val.get_array();
  if (arr.empty()) {
    ACE_ERROR((LM_ERROR,
               "Failed to load catalogs for FusionCompute VM %s(%s): no catalogs founded by query %s.\n",
               vm_uuid().c_str(), vm_name().c_str(), json_spirit::JSON_Dump(query).c_str()));
    return false;
  }
  ACE_DEBUG((LM_INFO, "Got %B catalogs for FusionCompute VM %s(%s) to restore.\n", arr.size(),
             vm_uuid().c_str(), vm_name().c_str()));
  bsets_.clear();
  bsets_.resize(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    // A set that cannot be read would leave a hole in the chain: its ranges would silently
    // keep older bytes. Such an answer is refused as a whole.
    if (arr[i].type() != json_spirit::obj_type) {
      ACE_ERROR((LM_ERROR,
                 "Failed to load catalogs for FusionCompute VM %s(%s): element %B of the answer is no backup set.\n",
                 vm_uuid().c_str(), vm_name().c_str(), i));
      return false;
    }
    if (!load_backup_set(arr[i].get_obj(), bsets_[i]))
      return false;
  }
  return check_chain();
}

bool VM_Restore::check_chain() const
{
  QORV_CHECK_CMP(bsets_.size(), <=, 0u, false);
  std::string why;
  const FusionCompute_Backup_Set& first = bsets_.front();
  std::set<std::string> uuids;
  if (first.incarnation.empty() || first.incarnation != first.uuid) {
    why = "the first set " + first.uuid + " does not start its chain";
  } else {
    for (std::size_t i = 0; i < bsets_.size() && why.empty(); ++i) {
      const FusionCompute_Backup_Set& s = bsets_[i];
      if (!uuids.insert(s.uuid).second)
        why = "the set " + s.uuid + " is named twice";
      else if (s.incarnation != first.incarnation)
        why = "the set " + s.uuid + " belongs to the chain '" + s.incarnation + "', not '" +
              first.incarnation + "'";
      else if (i > 0 && (s.start_time < bsets_[i - 1].start_time ||
                         s.end_time < bsets_[i - 1].end_time))
        why = "the set " + s.uuid + " is older than the set " + bsets_[i - 1].uuid + " before it";
      // A set that names its base holds the changes since that set only: replayed on top of
      // another, the blocks that went back to the base's content would keep stale bytes.
      else if (i > 0 && !s.base_uuid.empty() && s.base_uuid != bsets_[i - 1].uuid)
        why = "the set " + s.uuid + " was read against the set " + s.base_uuid + ", not " +
              bsets_[i - 1].uuid;
    }
  }
  if (why.empty())
    return true;
  ACE_ERROR((LM_ERROR,
             "Failed to restore FusionCompute VM %s(%s): the catalog's backup sets are no chain to replay, oldest first: %s.\n",
             vm_name().c_str(), vm_uuid().c_str(), why.c_str()));
  return false;
}

bool VM_Restore::has_fusionone_disk() const
{
  if (bsets_.empty())
    return false;
  const FusionCompute_Backup_Set::Volumes& v = bsets_.back().volumes;
  return std::any_of(v.begin(), v.end(), [](const FusionCompute_Backup_Set::Volume& d) {
    return d.is_fusionone_storage();
  });
}

bool VM_Restore::prepare_disks()
{
  QORV_CHECK_CMP(bsets_.size(), <=, 0u, false);
  if (has_fusionone_disk() && !open_ceph_libs())
    return false;

  const FusionCompute_Backup_Set& last = bsets_.back();
  disks_.assign(last.volumes.size(), nullptr);
  std::map<std::string, std::size_t> slots;
  for (const Restored_Volume& r : restored_volumes(bsets_, target_may_hold_data())) {
    const std::size_t slot = slots.size();
    if (r.record == nullptr || slot >= disks_.size())
      return false;  // cannot happen: every restored volume is one of the last set
    const std::shared_ptr<const Volume> target = volume(r.uuid);
    if (!target) {
      missing_disk(*r.record);
      return false;
    }
    disks_[slot] = Disk_Restore::make(*this, *r.record, *target);
    if (!disks_[slot] || !disks_[slot]->prepare()) {
      ACE_ERROR((LM_ERROR, "Failed to prepare disk %s for restore FusionCompute VM %s(%s).\n",
                 r.uuid.c_str(), vm_name().c_str(), vm_uuid().c_str()));
      return false;
    }
    slots.emplace(r.uuid, slot);
  }
  for (std::size_t i = 0; i < bsets_.size(); ++i) {
    const FusionCompute_Backup_Set& set = bsets_[i];
    for (const Backup_Piece& piece : set.pieces) {
      const auto slot = slots.find(piece.object);
      if (slot == slots.end())
        continue;  // a volume the VM no longer had at the point
      if (set.get_volume(piece.object) == nullptr) {
        ACE_ERROR((LM_ERROR,
                   "Failed to do FusionCompute restore job, disk %s was not found in backup set %s(%s).\n",
                   piece.object.c_str(), set.uuid.c_str(), set.name.c_str()));
        return false;
      }
      disks_[slot->second]->add_piece(piece, i);
    }
  }
  return true;
}

void VM_Restore::missing_disk(const FusionCompute_Backup_Set::Volume& bset_vol) const
{
  if (!is_original_restore()) {
    ACE_ERROR((LM_ERROR, "Failed to restore FusionCompute VM %s(%s): the VM made for the restore has "
               "no disk for the backed-up disk %s(%s); nothing was written.\n", vm_.name().c_str(),
               vm_.uuid().c_str(), bset_vol.name.c_str(), bset_vol.uuid.c_str()));
    return;
  }
  // The disk the set was read from was detached, or another took its place: whichever disk
  // holds the slot now is not the one the backup holds, so nothing is written to the VM.
  std::string instead;
  for (const Volume_var& v : vm_.volumes())
    if (v && v->sequence_num == bset_vol.sequence_num && v->pci_type == bset_vol.pci_type)
      instead = " (the disk " + v->name + "(" + v->uuid + ") is in its place now)";
  ACE_ERROR((LM_ERROR, "Failed to restore FusionCompute VM %s(%s): the VM no longer has the disk "
             "%s(%s) that the backup set holds; it was detached or replaced since the backup%s. "
             "Nothing was written to the VM.\n", vm_.name().c_str(), vm_.uuid().c_str(),
             bset_vol.name.c_str(), bset_vol.uuid.c_str(), instead.c_str()));
}

std::shared_ptr<const Volume> VM_Restore::volume(const std::string& uuid) const
{
  return target_disk(vm_, uuid);
}

std::unique_ptr<Client_IO_Ex> VM_Restore::make_io(const std::string& pool_uuid)
{
  if (!io_factory_)
    return nullptr;
  std::unique_ptr<Client_IO_Ex> io = io_factory_(pool_uuid);
  if (io)
    io->set_cancel([this] { return is_stopped(); });
  return io;
}

// ---- disk tasks --------------------------------------------------------------------------------

bool VM_Restore::activate_restore_tasks()
{
  if (!look_before_writing())
    return false;
  start_progress(set_size(), disks_.size());

  Scheduler scheduler(1024);
  scheduler.register_stop_callback([this] { return is_stopped(); });
  const int disks_per_vm = param_.parallelism_.disks_per_vm;
  if (!scheduler.enable_owner_limit(static_cast<unsigned int>(std::max(disks_per_vm, 0))))
    return false;
  const int threads =
    static_cast<int>(std::min<long long>(static_cast<long long>(disks_.size()), disks_per_vm));
  ACE_DEBUG((LM_INFO, "Spawned %d threads to restore the disks of VM %s(%s).\n", threads,
             vm_name().c_str(), vm_uuid().c_str()));
  if (!enqueue_disks(scheduler))
    return false;
  if (!scheduler.activate(threads,
                          [](const std::shared_ptr<Disk_Restore>& d) { return d->restore(); }))
    return false;
  return scheduler.wait();
}

bool VM_Restore::enqueue_disks(Scheduler& scheduler)
{
  std::int64_t count = 0;
  for (const std::shared_ptr<Disk_Restore>& disk : disks_) {
    if (!disk) {
      add_processed_volume();
      continue;
    }
    const std::string name = "@Disk " + disk->name() + "-" + disk->uuid();
    if (!scheduler.enqueue_task(disk, disk->uuid().c_str(), 0, name.c_str(), nullptr)) {
      ACE_ERROR((LM_ERROR, "Failed to enqueue restore task for disk %s(%s) of VM %s(%s).\n",
                 disk->name().c_str(), disk->uuid().c_str(), vm_.name().c_str(),
                 vm_.uuid().c_str()));
      return false;
    }
    ++count;
  }
  arm_countdown(count, [this] { return on_finished(); });
  return true;
}

bool VM_Restore::on_finished()
{
  const bool ok = all_disks_successed() && !is_stopped();
  close_progress(ok);
  return ok;
}

bool VM_Restore::all_disks_successed() const
{
  return std::all_of(disks_.begin(), disks_.end(), [](const std::shared_ptr<Disk_Restore>& d) {
    return !d || d->succeeded();
  });
}

// ---- after the disks ---------------------------------------------------------------------------

void VM_Restore::post_restore()
{
  if (param_.start_vm_ &&
      !vcenter_.start_vm(vm_, [this] { return is_stopped(); }, param_.retry_.max_waiting_timeout))
    ACE_DEBUG((LM_WARNING, "Failed to power on restored FusionCompute VM %s(%s).\n",
               vm_.name().c_str(), vm_.uuid().c_str()));

  if (!is_original_restore() || bsets_.empty())
    return;
  const FusionCompute_Backup_Set& first = bsets_.front();
  if (job_def_subtype_from_string(first.type.c_str(), -1) != JOB_DEFINITION_SUBTYPE_CUMULATIVE ||
      first.snapshot_urn.empty())
    return;
  std::unique_ptr<Snapshot_Manager> snap_mgr(
    new (std::nothrow) Snapshot_Manager(vcenter_.vrm(), [this] { return is_stopped(); }));
  QORV_CHECK_NULL(snap_mgr.get());
  ACE_DEBUG((LM_INFO,
             "Due to the original restore finished, the reserved snapshot %s for VM %s(%s) will be deleted.\n",
             first.snapshot_urn.c_str(), vm_.name().c_str(), vm_.uuid().c_str()));
  std::string uri;
  // One that a later backup deleted already counts as deleted (del says it is gone).
  if (!urn_to_uri(first.snapshot_urn, uri) || !snap_mgr->del(uri, 3600))
    ACE_ERROR((LM_WARNING, "The reserved snapshot %s for VM %s(%s) was not deleted.\n",
               first.snapshot_urn.c_str(), vm_.name().c_str(), vm_.uuid().c_str()));
}

bool VM_Restore::cleanup()
{
  if (is_original_restore())
    return true;
  // The VM to delete is the one the job created for this request, named by the request: the
  // VM record may never have been loaded.
  const std::string& uri = param_.restore_target_vm_.vm_uri;
  const std::string& name = param_.restore_target_vm_.vm_name;
  QORV_CHECK_EMPTY(uri, false);
  // A restore that failed before its login still deletes what the job made for it.
  if (!login_vcenter(param_.vrm_info_, vcenter_))
    ACE_ERROR((LM_ERROR, "Failed to log in to VRM to clean up VM %s(%s).\n", name.c_str(), uri.c_str()));
  const std::shared_ptr<Vrm> vrm = vcenter_.vrm().lock();
  QORV_CHECK_NULL(vrm.get(), false);
  Vrm_Task task;
  if (!vrm->delete_resource(uri, task) ||
      !vrm->wait_task(task, Vrm::Cancel_Callback(), param_.retry_.max_waiting_timeout)) {
    ACE_ERROR((LM_ERROR, "Failed to delete created FusionCompute VM %s(%s).\n", name.c_str(),
               uri.c_str()));
    return false;
  }
  ACE_DEBUG((LM_INFO, "Deleted created FusionCompute VM %s(%s).\n", name.c_str(), uri.c_str()));
  deleted_vm_uri_ = uri;
  return true;
}

// ---- sizes -------------------------------------------------------------------------------------

std::uint64_t VM_Restore::set_size() const
{
  std::uint64_t n = 0;
  for (const FusionCompute_Backup_Set& s : bsets_)
    n += static_cast<std::uint64_t>(std::max<std::int64_t>(s.size, 0));
  return n;
}

std::uint64_t VM_Restore::source_size() const
{
  std::uint64_t n = 0;
  for (const std::shared_ptr<Disk_Restore>& d : disks_)
    if (d)
      n += d->source_size();
  return n;
}

std::uint64_t VM_Restore::storaged_size() const
{
  std::uint64_t n = 0;
  for (const std::shared_ptr<Disk_Restore>& d : disks_)
    if (d)
      n += d->storaged_size();
  return n;
}

} // namespace fusioncompute
