#pragma once
// The restore of one VM inside a restore servant:
//
//   init (job activity, VRM login, target VM, its lock and those of the other VMs the job found
//         holding its disks, progress record, IO connection factory)
//     -> catalog: the chain to replay ("restore2"), checked: full set first, one chain, in time
//     -> disks: one restorer per volume the chain writes (restored_disks.h), prepared
//        (resource, client)
//     -> every piece the chain replays checked by its header, range table and footer
//     -> an existing VM: it and every other VM that holds a disk it writes stopped, the others
//        locked (the look right before the first write)
//     -> disk tasks on a disk scheduler (each disk: its sets oldest first, chunks on a chunk
//        scheduler per set) -> last disk closes the progress record
//     -> an existing VM: still stopped, and every VM that holds its disks (the look after the
//        last write)
//   -> the disks' resources released
//   then, only when every disk succeeded and the job was not stopped: post_restore (power on,
//   reserved snapshot); on every other way out: cleanup (a VM the job created is deleted)
//
// The request's thread runs everything but the disk and chunk tasks, and blocks while they run.
#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/disk_holders.h"
#include "backup/fusioncompute/agent/common/restored_disks.h"
#include "backup/fusioncompute/agent/common/vm_lock_set.h"
#include "backup/fusioncompute/agent/common/vm_restore_param.h"
#include "backup/fusioncompute/agent/servant/disk_restore.h"
#include "backup/fusioncompute/agent/servant/vm_base.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/io_connection_factory.h"
#include "platform/json/json_spirit_value.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

template <class P>
class Thread_Task_Scheduler;

namespace fusioncompute {

class VM_Restore : public VM_Base {
public:
  using Backup_Sets = std::vector<FusionCompute_Backup_Set>;
  using Disks = std::vector<std::shared_ptr<Disk_Restore>>;
  using Scheduler = Thread_Task_Scheduler<Disk_Restore>;

  explicit VM_Restore(VM_Restore_Param&& param);
  ~VM_Restore() override;

  // Runs the whole restore and fills result with {"code", "storaged_size", "set_size",
  // "source_size", "vm_uuid"}, plus "deleted_vm_uri" when its clean-up deleted the VM the job
  // created (VRM's task ended well), so that the job does not take that VM for one it must
  // still delete, and "disks_written": true when a failed restore over an existing VM had begun
  // to write its disks (the VM is neither as it was nor as backed up), and "disks_shared_with"
  // (["NAME(UUID)", ...]) when the disks it wrote, or began to, are other VMs' as well; true
  // only when every disk was restored and the job not stopped.
  bool restore(json_spirit::Value& result);

  const VM_Restore_Param& param() const { return param_; }
  const Backup_Sets& bsets() const { return bsets_; }
  const Disks& disks() const { return disks_; }
  IO_Connection_Factory& io_factory() { return io_factory_; }
  const std::string& vm_name() const { return param_.backup_set_source_vm_.vm_name; }
  const std::string& vm_uuid() const { return param_.backup_set_source_vm_.vm_uuid; }
  bool is_original_restore() const { return param_.restore_target_vm_.original_restore; }
  // A disk task is about to write to the target (clearing or a set's chunks); any thread.
  void note_writing() { writing_began_.store(true, std::memory_order_relaxed); }
  // The target's disks may hold bytes that are not the backup's (the VM overwritten in
  // place); a VM the job created has fresh, zeroed disks.
  bool target_may_hold_data() const { return is_original_restore(); }

  // A client IO connected to the pool; empty when the factory is not initialised or failed.
  virtual std::unique_ptr<Client_IO_Ex> make_io(const std::string& pool_uuid);
  // The target VM's volume of that uuid, else the one named so (a created VM names its disks
  // after the backed-up volumes' uuids); empty when there is none.
  std::shared_ptr<const Volume> volume(const std::string& uuid) const;
  // Logs why the target VM has no disk for a backed-up volume: an existing VM no longer has it
  // (detached, or another disk in its place, named when one holds its slot).
  void missing_disk(const FusionCompute_Backup_Set::Volume& bset_vol) const;

  // Steps, public for tests that drive a part of the run.
  bool restore_i();
  virtual bool init();
  bool init_io_factory();
  bool load_catalogs();
  // The sets form one chain to replay: its full set first, one incarnation, start and end
  // times that never go back. Anything else is refused: replaying it would write older bytes
  // over newer ones.
  bool check_chain() const;
  bool prepare_disks();
  // The disks of the target the restore writes.
  Written_Disks written_disks() const;
  // Over an existing VM, right before the first write: the VM is stopped, no other VM that
  // holds a disk the restore writes is not stopped, and each one's lock is held; false (nothing
  // written) when one is not, is busy or cannot be told.
  bool look_before_writing();
  // Over an existing VM, after the last write: the VM and every VM that holds a disk it wrote
  // are still stopped; false when one is not or it cannot be told (the disks may hold another
  // VM's writes mixed with the point's bytes).
  bool look_after_writing();
  // The look before the first write, then the disk tasks: nothing comes between.
  bool activate_restore_tasks();
  bool enqueue_disks(Scheduler& scheduler);
  bool on_finished();
  void release_disks();
  void post_restore();
  bool cleanup();
  bool has_fusionone_disk() const;
  bool all_disks_successed() const;

  std::uint64_t source_size() const;
  std::uint64_t storaged_size() const;
  std::uint64_t set_size() const;

protected:
  // The catalog's answer to the "restore2" query; false when the catalog could not be asked.
  virtual bool query_catalog(const json_spirit::Object& query, json_spirit::Value& out);

private:
  // Takes the target's lock and those of the holders the job named, in uuid order.
  bool lock_target_and_holders();
  // "NAME(UUID), NAME(UUID)".
  static std::string disk_names(const Written_Disks& disks);

  VM_Restore_Param param_;
  VM_Lock_Set holder_locks_;  // the other VMs that hold the target's disks; with the target's
  Disk_Holders holders_;      // found by look_before_writing
  Backup_Sets bsets_;
  IO_Connection_Factory io_factory_;
  Disks disks_;
  std::string deleted_vm_uri_;  // the created VM cleanup() deleted
  std::atomic<bool> writing_began_{false};  // see note_writing
  bool all_written_ = false;  // every disk written, the look after failed
};

} // namespace fusioncompute
