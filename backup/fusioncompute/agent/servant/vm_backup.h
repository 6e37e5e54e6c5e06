#pragma once
// The backup of one VM inside a backup servant:
//
//   init (job activity, VRM login, VM, snapshot manager, progress record)
//     -> quota check -> Ceph libraries (FusionOne disks) -> base set and type -> backup chain
//     -> VM snapshot -> per disk: make, changed blocks, prepare
//     -> disk tasks on a disk scheduler (each disk: chunk tasks on a chunk scheduler)
//     -> last disk: progress closed, catalog committed when every disk succeeded
//   result reporter, on every way out: progress closed, images of a failed backup removed,
//     clean-up (disk resources, snapshots), after a commit the sweep of snapshots no backup can
//     use, result record
//
// The VM's lock is taken right after init and held until the reporter has run.
//
// The request's thread runs everything but the disk and chunk tasks, and blocks while they run.
#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/vm_backup_param.h"
#include "backup/fusioncompute/agent/servant/disk_backup.h"
#include "backup/fusioncompute/agent/servant/vm_base.h"
#include "platform/job/job_types.h"
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

namespace fusioncompute {

// Opens the Ceph libraries FusionOne disks are read with.
bool open_ceph_libs();

class VM_Backup : public VM_Base {
public:
  using Disk_Map = std::map<std::string, std::shared_ptr<Disk_Backup>>;

  explicit VM_Backup(VM_Backup_Param&& param);
  ~VM_Backup() override;

  // Runs the whole backup; true only when every disk succeeded and the set was committed.
  // result receives the result record on every way out.
  bool backup(json_spirit::Value& result);

  const VM_Backup_Param& param() const { return param_; }
  VM_Backup_Param& param() { return param_; }
  const FusionCompute_Backup_Set& last_bset() const { return last_bset_; }
  Job_Definition_Subtype real_backup_type() const { return real_backup_type_; }
  const unsigned char* bset_uuid() const { return bset_uuid_; }
  std::string bset_uuid_string() const;
  const std::string& last_incarnation() const { return last_incarnation_; }
  const Disk_Map& disks() const { return disks_; }

  bool is_full_backup() const;
  bool is_incremental_backup() const;
  bool is_cumulative_backup() const;
  bool has_fusionone_disk() const;
  bool has_dsware_disk() const;
  bool need_keep_last_snapshot() const;

  std::uint64_t storaged_size() const;
  std::uint64_t source_size() const;
  std::uint64_t size() const;
  // Every disk succeeded; false when there is no disk at all, so that a VM with nothing backed
  // up never counts as a good backup (no set, the new snapshot deleted, the base's kept).
  bool all_disks_successed() const;

  // Steps, public for tests that drive a part of the run.
  virtual bool init();
  bool check_quota();
  // Whether this run's folder ("<def>/<run>") holds no piece of a committed set of this VM (a
  // platform that gave the run an id used before; the VM's pieces of either layout lie below
  // it): false (logged, naming the folder and the set) when it does or when the catalog cannot
  // tell, and the run must write nothing. Other VMs' pieces lie in folders of their own.
  bool pieces_folder_free();
  bool extract_base_bset();
  bool last_bset_volumes_match();
  bool last_bset_in_same_pool();
  void init_backup_chain();
  bool check_last_snapshot();
  bool last_snapshot_exist();
  virtual bool create_snapshots(time_t timeout);
  virtual bool prepare_disks();
  bool activate_backup_tasks();
  bool enqueue_disks(Thread_Task_Scheduler<Disk_Backup>& scheduler);
  bool on_finished();
  bool save_catalog();
  bool prepare_cleanup();
  void cleanup();
  virtual void cleanup_reserved_snaps();
  // After a committed backup: the VM's snapshots that no set can use as a base any more go.
  void sweep_snapshots();
  // Removes the chunk images this run wrote (a failed backup keeps none), but never one that a
  // committed set names (the catalog is read first, and when it does not read nothing goes: the
  // run record keeps them for a later run), nor one whose header does not name this run's set.
  void remove_chunk_images();

private:
  void report_result(bool ok, json_spirit::Value& result);

  Job_Definition_Subtype real_backup_type_;
  // The base set's snapshot was not found at the start: the run fell back to a full one, and
  // its clean-up has no reserved snapshot to delete.
  bool last_snapshot_missing_ = false;
  std::string last_incarnation_;
  unsigned char bset_uuid_[16] = {};
  VM_Backup_Param param_;
  FusionCompute_Backup_Set last_bset_;
  Disk_Map disks_;
};

} // namespace fusioncompute
