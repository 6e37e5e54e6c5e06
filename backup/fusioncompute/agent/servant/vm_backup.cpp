/*
 * Runs one VM's backup on the request's thread. VM_Backup::backup takes the steps in order, and
 * any step returning false stops the run; two scoped deleters report the result and then release
 * the VM lock on every way out. Steps pass state through members: last_bset_ holds the base set or
 * an empty one, real_backup_type_ starts as the requested type and can only fall to full,
 * last_incarnation_ names the chain, and disks_ gathers prepared disks by volume uuid. The base
 * set is looked up only once the VM lock is held.
 */
#include "backup/fusioncompute/agent/servant/vm_backup.h"

#include "backup/fusioncompute/agent/common/committed_pieces.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/servant/first_error_log.h"
#include "backup/fusioncompute/agent/servant/servant_catalog.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/scoped_deleter.h"
#include "platform/ceph/ceph_libs.h"
#include "platform/job/uuid.h"

#include <ace/Log_Msg.h>

#include <fcntl.h>

#include <algorithm>
#include <set>
#include <vector>

namespace fusioncompute {

namespace {

// Joins the values in sorted order with ", ": {"a","b"} gives "a, b", and an empty set gives an
// empty string.
std::string join(const std::set<std::string>& s)
{
  std::string out;
  for (const std::string& v : s) {
    if (!out.empty())
      out += ", ";
    out += v;
  }
  return out;
}

} // namespace

bool open_ceph_libs()
{
  ceph::Librados_Wrapper* const rados = ceph::Librados_Wrapper::instance();
  ceph::Librbd_Wrapper* const rbd = ceph::Librbd_Wrapper::instance();
  // The && chain stops at the first failure, so librbd is opened only after librados has opened.
  return rados != nullptr && rados->open(nullptr, nullptr) && rbd != nullptr &&
         rbd->open(nullptr, nullptr);
}

// The base and the members are built before param is moved from. The base class is built first,
// and real_backup_type_ is declared before param_, so both read the caller's values.
VM_Backup::VM_Backup(VM_Backup_Param&& param)
  : VM_Base(param.backupd_host_, param.backupd_port_, param.backupd_ssl_, param.access_key_),
    real_backup_type_(param.backup_type_), param_(std::move(param))
{
  // Each run gets a fresh set uuid. It also becomes the chain id when init_backup_chain starts a
  // new chain.
  uuid_binary(bset_uuid_);
  alerter_.alert_file_id(param_.def_id_);
}

VM_Backup::~VM_Backup()
{
  // The latch's callback reads the disks, the parameters and the progress record: it goes
  // first, while they all exist.
  progress_countdown_.reset();
}

std::string VM_Backup::bset_uuid_string() const
{
  return uuid_binary_to_string(bset_uuid_);
}

// ---- type and volume predicates ----------------------------------------------------------------

bool VM_Backup::is_full_backup() const
{
  // Tests the requested type, not real_backup_type_, so the answer does not change after a
  // fallback to full. Unlike the two predicates below, it ignores valid_data_backup_.
  return param_.backup_type_ == JOB_DEFINITION_SUBTYPE_FULL;
}

bool VM_Backup::is_incremental_backup() const
{
  return param_.valid_data_backup_ && param_.backup_type_ == JOB_DEFINITION_SUBTYPE_INCREMENTAL;
}

bool VM_Backup::is_cumulative_backup() const
{
  return param_.valid_data_backup_ && param_.backup_type_ == JOB_DEFINITION_SUBTYPE_CUMULATIVE;
}

bool VM_Backup::has_fusionone_disk() const
{
  const Volumes& v = vm_.volumes();
  // Checks any of the VM's volumes; with no volumes, this and the two predicates below give false.
  return std::any_of(v.begin(), v.end(), [](const Volume_var& d) { return d->is_fusionone_storage(); });
}

bool VM_Backup::has_dsware_disk() const
{
  const Volumes& v = vm_.volumes();
  return std::any_of(v.begin(), v.end(), [](const Volume_var& d) { return d->is_dsware_storage(); });
}

bool VM_Backup::need_keep_last_snapshot() const
{
  const Volumes& v = vm_.volumes();
  return std::any_of(v.begin(), v.end(),
                     [](const Volume_var& d) { return d->need_keep_last_snapshot(); });
}

// ---- the run -----------------------------------------------------------------------------------

bool VM_Backup::backup(json_spirit::Value& result)
{
  bool ok = false;
  // Declared first, so the lock goes only after the result reporter's clean-up.
  auto unlock = make_deleter([this] { unlock_vm(); });
  // Captures ok and result by reference, so each return reports the value ok holds at that moment.
  // Only the last step sets ok, so every earlier return reports a failure.
  auto reporter = make_deleter([&] { report_result(ok, result); });
  start_time_ = ::time(nullptr);

  if (!init()) {
    ACE_ERROR((LM_ERROR, "Failed to back up VM %s(%s): unexpected error in init backup process.\n",
               param_.vm_name_.c_str(), param_.vm_uri_.c_str()));
    return false;
  }
  // Before the base set is looked up: a run of this VM that still goes on may yet commit the
  // base this one should take, or a restore may be writing the disks.
  if (!lock_vm(param_.def_id_, param_.retry_.max_waiting_timeout)) {
    // vm_lock_ tells a canceled wait apart from a lock held by another job, and names that job.
    if (vm_lock_.canceled())
      ACE_ERROR((LM_ERROR, "The backup of VM %s(%s) was canceled while it waited for the VM to "
                 "be free.\n", vm_.name().c_str(), vm_.uuid().c_str()));
    else
      ACE_ERROR((LM_ERROR, "Failed to back up VM %s(%s): VM is busy with job %s.\n",
                 vm_.name().c_str(), vm_.uuid().c_str(), vm_lock_.busy_with().c_str()));
    return false;
  }
  if (!start_journal(param_)) {
    ACE_ERROR((LM_ERROR, "Failed to back up VM %s(%s): its run cannot be recorded.\n",
               vm_.name().c_str(), vm_.uuid().c_str()));
    return false;
  }
  if (!pieces_folder_free())
    return false;
  if (!check_quota()) {
    alerter_.datastore_space_not_enough(vm_.name());
    return false;
  }
  // The Ceph libraries are opened only when some disk is on FusionOne storage.
  if (has_fusionone_disk() && !open_ceph_libs()) {
    ACE_ERROR((LM_ERROR, "Failed to backup VM %s(%s): no ceph libs found.\n", vm_.name().c_str(),
               vm_.uuid().c_str()));
    return false;
  }
  {
    // What made the run fall back to a full one is recovered from: never its reason to fail.
    const Error_Attempt base_look;
    // Without valid_data_backup a backup compares with no base (DSWare and FusionOne volumes are
    // read whole, NFS disks by the blocks that hold data): a block zeroed since the base would be
    // in no set. It starts a chain of its own.
    const bool reads_against_base = param_.valid_data_backup_ || is_full_backup();
    if (!reads_against_base)
      ACE_ERROR((LM_ERROR,
                 "The %s backup of VM %s(%s) has valid_data_backup off: it reads DSWare and FusionOne disks whole and NFS disks by the blocks that hold data, so it cannot be compared with a base backup set.\n",
                 job_def_subtype_to_string(param_.backup_type_), vm_.name().c_str(), vm_.uuid().c_str()));
    // The requested type decides. A non-full run falls to full when valid_data_backup_ is off or
    // no usable base set is found, and extract_base_bset is not called when the flag is off.
    // Example: an incremental run with the flag off logs both errors and runs as full.
    if (param_.backup_type_ != JOB_DEFINITION_SUBTYPE_FULL && (!reads_against_base || !extract_base_bset())) {
      ACE_ERROR((LM_ERROR,
                 "Failed to do %s backup: no base backup set exists. Rollback the job to do a full backup.\n",
                 job_def_subtype_to_string(param_.backup_type_)));
      real_backup_type_ = JOB_DEFINITION_SUBTYPE_FULL;
    }
    // init_backup_chain can also fall to full, when the base's snapshot is gone. After both steps,
    // a real_backup_type_ that differs from the request means a fallback happened.
    init_backup_chain();
    if (real_backup_type_ != param_.backup_type_)
      base_look.withdraw();
  }
  // The new VM snapshot is taken only after the type and chain are settled, and it uses the same
  // wait limit as the lock.
  if (!create_snapshots(param_.retry_.max_waiting_timeout))
    return false;
  if (!prepare_disks())
    return false;
  ok = activate_backup_tasks() && all_disks_successed();
  return ok;
}

bool VM_Backup::init()
{
  // The order matters because each step needs the one before it. VRM must be logged in before the
  // VM is fetched, and the progress record is keyed by the VM's uuid, which is known only after
  // get_vm.
  if (job_act_.open(param_.def_id_.c_str(), Job_Activity_Path_Conf::basename, false, true, 0750) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to open job activity for VM(%s).\n", param_.vm_uri_.c_str()));
    return false;
  }
  if (!login_vcenter(param_.vrm_info_, vcenter_)) {
    alerter_.failed_to_login_vcenter();
    return false;
  }
  if (!vcenter_.get_vm(param_.vm_uri_, vm_)) {
    alerter_.failed_to_load_vm(param_.vm_uri_);
    ACE_ERROR((LM_ERROR, "Failed to get VM(%s)'s detail from VCenter.\n", param_.vm_uri_.c_str()));
    return false;
  }
  // The manager gets is_stopped as its stop test. The nothrow new yields null on allocation
  // failure, which the next line checks.
  snapshot_mgr_.reset(new (std::nothrow)
                        Snapshot_Manager(vcenter_.vrm(), [this] { return is_stopped(); }));
  QORV_CHECK_NULL(snapshot_mgr_.get(), false);
  if (progress_.open(param_.def_id_.c_str(), vm_.uuid().c_str(), false, true, 0750) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to init job progress handler for VM(%s).\n", vm_.uuid().c_str()));
    return false;
  }
  return true;
}

bool VM_Backup::check_quota()
{
  // With no reserve in bytes and none in percent, no datastore is queried.
  if (param_.storage_reserved_bytes_ == 0 && param_.storage_reserved_percent_ == 0)
    return true;
  std::set<std::string> seen;
  for (const Volume_var& vol : vm_.volumes()) {
    if (vol->datastore_urn.empty()) {
      ACE_DEBUG((LM_WARNING,
                 "Skip checking the space size of the datastore because datastore_urn of Volume[%s] is empty.\n",
                 vol->name.c_str()));
      continue;
    }
    // Volumes on one datastore share it, so each datastore is checked once.
    if (!seen.insert(vol->datastore_urn).second)
      continue;
    std::string uri;
    urn_to_uri(vol->datastore_urn, uri);
    Datastore ds;
    if (!vcenter_.query_datastore(uri, ds)) {
      ACE_ERROR((LM_ERROR, "Failed to query datastore, uri: %s.\n", uri.c_str()));
      return false;
    }
    const std::int32_t free_gb = ds.actual_free_size_gb;
    const std::int32_t cap_gb = ds.actual_capacity_gb;
    ACE_DEBUG((LM_DEBUG, "Datastore[%s] actual_free_size_gb: %dGB, actual_capacity_gb: %dGB.\n",
               ds.name.c_str(), free_gb, cap_gb));
    // A capacity of 0 or less is refused, which also keeps the percent below from dividing by
    // zero.
    if (cap_gb <= 0) {
      ACE_ERROR((LM_ERROR, "Unexpected datastore_actual_capacity %dGB of datastore[%s].\n", cap_gb,
                 ds.name.c_str()));
      return false;
    }
    // A negative free size is no answer about free space: it never passes the check.
    if (free_gb < 0) {
      ACE_ERROR((LM_ERROR, "Unexpected datastore_actual_free_size %dGB of datastore[%s].\n",
                 free_gb, ds.name.c_str()));
      return false;
    }
    // Converts bytes to whole GiB, rounded down: 1610612736 bytes (1.5 GiB) gives 1.
    const std::uint64_t reserved_gb = param_.storage_reserved_bytes_ >> 30;
    // Without a percent reserve, the free percent is set to 100 so that part of the check never
    // fails. Example: 30 GB free out of 200 gives 15%, which is below a 20% reserve.
    const double free_percent =
      param_.storage_reserved_percent_ != 0 ? static_cast<double>(free_gb) / cap_gb * 100 : 100.0;
    ACE_DEBUG((LM_INFO,
               "Checking the space size of the datastore %s of FusionCompute VM '%s', free size %dGB, reserved size %dGB, capacity %dGB, free percent %.2f%%, reserved percent %d%%.\n",
               ds.name.c_str(), param_.vm_name_.c_str(), free_gb, static_cast<int>(reserved_gb),
               cap_gb, free_percent, param_.storage_reserved_percent_));
    // free_gb is non-negative here, so widening it to unsigned keeps its value. Either reserve
    // falling short fails the run.
    if (static_cast<std::uint64_t>(free_gb) < reserved_gb ||
        free_percent < param_.storage_reserved_percent_) {
      ACE_ERROR((LM_ERROR,
                 "Actual free size of datastore[%s] is less than reserved size, free: %dGiBs reserved: %BGiBs, free: %.2f%%, reserved: %d%%.\n",
                 ds.name.c_str(), free_gb, static_cast<size_t>(reserved_gb), free_percent,
                 param_.storage_reserved_percent_));
      return false;
    }
  }
  return true;
}

bool VM_Backup::pieces_folder_free()
{
  const std::string folder = param_.def_id_ + "/" + param_.activity_id_;
  json_spirit::Object q;
  q["vm_uuid"] = vm_.uuid();
  std::vector<FusionCompute_Backup_Set> sets;
  if (!get_catalogs(param_, "catalogs", q, sets)) {
    ACE_ERROR((LM_ERROR, "Failed to back up VM %s(%s): the catalog does not read, so it cannot be told whether the pieces folder '%s' of this run holds pieces of a committed backup set.\n",
               vm_.name().c_str(), vm_.uuid().c_str(), folder.c_str()));
    return false;
  }
  std::string found;
  // A non-null result names the committed set, and found holds the path where its pieces were
  // seen.
  if (const FusionCompute_Backup_Set* s = set_with_pieces_in(sets, folder, found)) {
    ACE_ERROR((LM_ERROR, "Failed to back up VM %s(%s): the pieces folder '%s' of this run holds pieces of the committed backup set %s(%s); the run was given an id that an earlier run used, and writes nothing there.\n",
               vm_.name().c_str(), vm_.uuid().c_str(), found.c_str(), s->name.c_str(),
               s->uuid.c_str()));
    return false;
  }
  return true;
}

// ---- base set and chain ------------------------------------------------------------------------

bool VM_Backup::extract_base_bset()
{
  const Job_Definition_Subtype t = param_.backup_type_;
  // Only incremental and cumulative runs have a base; any other type makes the caller fall to
  // full.
  if (t != JOB_DEFINITION_SUBTYPE_INCREMENTAL && t != JOB_DEFINITION_SUBTYPE_CUMULATIVE) {
    ACE_ERROR((LM_ERROR, "Unsupported backup job type '%s': rollback to do full backup.\n",
               job_def_subtype_to_string(t)));
    return false;
  }
  // The base comes from get_catalog2, queried by VM, source resource and type. On any failure
  // last_bset_ is reset to an empty set, so init_backup_chain finds no incarnation and starts a
  // new chain, and no stale snapshot URN is left behind.
  if (!get_catalog2(param_, vm_.uuid(), param_.resource_uuid_, t, last_bset_)) {
    last_bset_ = FusionCompute_Backup_Set();
    return false;
  }
  if (!last_bset_volumes_match() || !last_bset_in_same_pool()) {
    last_bset_ = FusionCompute_Backup_Set();
    return false;
  }
  return true;
}

bool VM_Backup::last_bset_volumes_match()
{
  // Like with like: the volumes the base set holds data of (a volume it only lists, such as an
  // independent disk it skipped, has block size 0) against the volumes this backup reads
  // (independent disks are never read).
  std::set<std::string> base, curr;
  for (const FusionCompute_Backup_Set::Volume& v : last_bset_.volumes)
    if (v.block_size != 0)
      base.insert(v.urn);
  for (const Volume_var& v : vm_.volumes())
    if (!v->indep)
      curr.insert(v->urn);
  // Both sides are std::set, so the equality test and the sorted differences below compare by URN
  // regardless of order. Example: base {A, B} against current {A, C} logs added [C] and removed
  // [B].
  if (base == curr)
    return true;
  std::set<std::string> added, removed;
  std::set_difference(curr.begin(), curr.end(), base.begin(), base.end(),
                      std::inserter(added, added.end()));
  std::set_difference(base.begin(), base.end(), curr.begin(), curr.end(),
                      std::inserter(removed, removed.end()));
  ACE_ERROR((LM_ERROR,
             "Rollback the backup of VM %s(%s) to full backup: Last backup set %s's volumes[%s] mismatch with current volumes[%s], added[%s], removed[%s].\n",
             vm_.name().c_str(), vm_.uuid().c_str(), last_bset_.uuid.c_str(), join(base).c_str(),
             join(curr).c_str(), join(added).c_str(), join(removed).c_str()));
  return false;
}

bool VM_Backup::last_bset_in_same_pool()
{
  // Any one storage in the run's pool is enough; a set with no storages fails.
  for (const Backup_Set_Storage& s : last_bset_.storages)
    if (s.pool_uuid == param_.catalog_.pool_uuid)
      return true;
  ACE_ERROR((LM_ERROR, "The last backup set '%s'(%s) is not in the pool '%s', rollback to do a full backup.\n",
             last_bset_.name.c_str(), last_bset_.uuid.c_str(), param_.catalog_.pool_uuid.c_str()));
  return false;
}

bool VM_Backup::last_snapshot_exist()
{
  // A base that records no snapshot counts as missing, so a VM that must keep its last snapshot
  // falls to full.
  if (last_bset_.snapshot_urn.empty())
    return false;
  ACE_DEBUG((LM_INFO, "The last snapshot uri for VM %s(%s) is %s.\n", vm_.name().c_str(),
             vm_.uuid().c_str(), last_bset_.snapshot_urn.c_str()));
  std::string uri;
  if (!urn_to_uri(last_bset_.snapshot_urn, uri) || snapshot_mgr_ == nullptr)
    return false;
  VM_Snapshot snap;
  if (!snapshot_mgr_->query(uri, snap))
    return false;
  // The storage compares with the volume snapshots the base set recorded, and those must be
  // the named snapshot's: a set that names another set's snapshot (a cumulative one names its
  // full set's, while its own were deleted) is no base for these volumes.
  for (const FusionCompute_Backup_Set::Volume& v : last_bset_.volumes) {
    // Only volumes with data on DSWare or FusionOne are checked; other volumes need no kept
    // snapshot.
    if (v.block_size == 0 || (v.storage_type != "DSWARE" && !v.is_fusionone_storage()))
      continue;
    // An empty recorded uuid never matches, and null entries in the snapshot's volume list are
    // passed over.
    const bool kept = !v.snapshot.uuid.empty() &&
                      std::any_of(snap.vol_snapshots.begin(), snap.vol_snapshots.end(),
                                  [&v](const Vol_Snapshot_var& s) { return s && s->uuid == v.snapshot.uuid; });
    if (!kept) {
      ACE_ERROR((LM_ERROR,
                 "The snapshot '%s' of volume %s(%s) that backup set %s recorded is not in the last snapshot '%s'.\n",
                 v.snapshot.uuid.c_str(), v.name.c_str(), v.uuid.c_str(), last_bset_.uuid.c_str(),
                 last_bset_.snapshot_urn.c_str()));
      return false;
    }
  }
  return true;
}

bool VM_Backup::check_last_snapshot()
{
  // When no volume needs a kept snapshot, VRM is not queried and the check passes.
  return !need_keep_last_snapshot() || last_snapshot_exist();
}

void VM_Backup::init_backup_chain()
{
  // Tests real_backup_type_, so a run that has already fallen to full skips the snapshot check.
  // This is why a second call after a fallback in prepare_disks leaves last_snapshot_missing_ as
  // it was.
  if (real_backup_type_ != JOB_DEFINITION_SUBTYPE_FULL && !check_last_snapshot()) {
    ACE_ERROR((LM_ERROR,
               "Failed to do %s backuping: the VM %s(%s)'s last snapshots '%s' doesn't exist. Rollback the job to do a full backup.\n",
               job_def_subtype_to_string(param_.backup_type_), vm_.name().c_str(),
               vm_.uuid().c_str(), last_bset_.snapshot_urn.c_str()));
    real_backup_type_ = JOB_DEFINITION_SUBTYPE_FULL;
    last_snapshot_missing_ = true;
  }
  // A full run, or a base with no incarnation, starts a new chain named by this set's uuid;
  // otherwise the run joins the base's chain.
  if (last_bset_.incarnation.empty() || real_backup_type_ == JOB_DEFINITION_SUBTYPE_FULL) {
    last_incarnation_ = bset_uuid_string();
    ACE_DEBUG((LM_INFO, "Create a new backup chain '%s' for VM %s(%s).\n",
               last_incarnation_.c_str(), vm_.name().c_str(), vm_.uuid().c_str()));
    return;
  }
  last_incarnation_ = last_bset_.incarnation;
  ACE_DEBUG((LM_INFO, "Continue the backup chain '%s' for bset '%s'(%s) for VM %s(%s).\n",
             last_incarnation_.c_str(), last_bset_.name.c_str(), last_bset_.uuid.c_str(),
             vm_.name().c_str(), vm_.uuid().c_str()));
}

// ---- snapshot and disks ------------------------------------------------------------------------

bool VM_Backup::create_snapshots(time_t timeout)
{
  QORV_CHECK_NULL(snapshot_mgr_.get(), false);
  if (snapshot_mgr_->create(vm_, timeout, nullptr))
    return true;
  alerter_.failed_to_create_snapshot(vm_.name());
  ACE_ERROR((LM_ERROR, "Failed to create snapshot for VM %s(%s).\n", vm_.name().c_str(),
             vm_.uri().c_str()));
  return false;
}

bool VM_Backup::prepare_disks()
{
  for (const Volume_var& vol : vm_.volumes()) {
    // The disk object is made before the independent-disk check, so a skipped independent disk is
    // made and then dropped without being prepared.
    std::shared_ptr<Disk_Backup> disk_backup = Disk_Backup::make(*this, vol);
    QORV_CHECK_NULL(disk_backup.get(), false);
    if (vol->indep) {
      if (param_.skip_indep_disk_)
        continue;
      ACE_ERROR((LM_ERROR,
                 "Can't backup independent disk %s(%s) in VM %s(%s). Trying backup by turning on skip independent disk option.\n",
                 vol->name.c_str(), vol->uuid.c_str(), vm_.name().c_str(), vm_.uuid().c_str()));
      return false;
    }
    const Error_Attempt changes;
    if (!disk_backup->get_changed_blocks()) {
      ACE_ERROR((LM_ERROR, "Failed to get the changed blocks of disk %s(%s) in VM %s(%s).\n",
                 vol->name.c_str(), vol->uuid.c_str(), vm_.name().c_str(), vm_.uuid().c_str()));
      // When is_subsequent_backup is false, this failure ends the run.
      if (!disk_backup->is_subsequent_backup())
        return false;
      // Nothing is written yet: a base VRM can no longer compare with (its change id or
      // snapshot is gone) turns the run into a full one, every disk prepared again. Should the
      // full bitmap fail too, the run fails then, for that reason.
      ACE_ERROR((LM_ERROR,
                 "Failed to do %s backuping: the VM %s(%s)'s last snapshots '%s' doesn't exist. Rollback the job to do a full backup.\n",
                 job_def_subtype_to_string(param_.backup_type_), vm_.name().c_str(),
                 vm_.uuid().c_str(), last_bset_.snapshot_urn.c_str()));
      // The fallback drops this disk, releases each disk already prepared (a release that fails is
      // only logged) and forgets them. It then sets up the chain again as full, and prepare_disks
      // starts over from the first volume.
      changes.withdraw();
      real_backup_type_ = JOB_DEFINITION_SUBTYPE_FULL;
      disk_backup.reset();
      for (const auto& d : disks_)
        if (!d.second->prepare_cleanup())
          ACE_ERROR((LM_ERROR, "Failed to release disk %s(%s) of VM %s(%s) before a full backup.\n",
                     d.second->name().c_str(), d.first.c_str(), vm_.name().c_str(), vm_.uuid().c_str()));
      disks_.clear();
      init_backup_chain();
      return prepare_disks();
    }
    // A disk whose prepare fails releases what it took when it goes here.
    if (!disk_backup->prepare()) {
      ACE_ERROR((LM_ERROR, "Failed to prepare backup for disk %s(%s) in VM %s(%s).\n",
                 vol->name.c_str(), vol->uuid.c_str(), vm_.name().c_str(), vm_.uuid().c_str()));
      return false;
    }
    // Prepared disks are kept by volume uuid, and only a disk whose prepare succeeded enters the
    // map.
    disks_.emplace(vol->uuid, std::move(disk_backup));
  }
  return true;
}

} // namespace fusioncompute
