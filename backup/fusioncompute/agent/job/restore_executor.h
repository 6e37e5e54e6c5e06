#pragma once
// The executor of a FusionCompute restore job: for every entry of the job's source it readies a
// target VM (a new one made after the backed-up VM, or an existing one stopped and snapshotted),
// keeps a progress file per VM, hands one task per VM to the host's servant scheduler and adds
// up the servants' results.
//
// The job templates build one executor per job action; execute_i runs on the job's thread, the
// result handler on the scheduler's threads (hence the atomic totals).
#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/disk_holders.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"
#include "backup/fusioncompute/agent/common/restored_disks.h"
#include "backup/fusioncompute/agent/common/run_journal.h"
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "backup/fusioncompute/agent/common/vm_lock_set.h"
#include "backup/fusioncompute/agent/common/vm_restore_param.h"
#include "backup/fusioncompute/agent/common/vrm_info.h"
#include "backup/fusioncompute/agent/job/restore_options.h"
#include "backup/fusioncompute/agent/job/restore_source.h"
#include "backup/fusioncompute/agent/job/restore_source_entry.h"
#include "backup/fusioncompute/agent/job/vm_results.h"
#include "backup/fusioncompute/agent/resource/left_runs.h"
#include "backup/fusioncompute/agent/resource/vm_request.h"
#include "backup/job/job_executor_t.h"
#include "backup/models/task/task_base.h"
#include "platform/job/job_event_handler.h"
#include "platform/jsonrpc/json_rpc_object.h"
#include "platform/servant/servant.h"

#include <ace/Log_Msg_Callback.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fusioncompute {

class Restore_Executor
    : public Job_Executor_T<Restore_Source, Restore_Options, Job_Event_Handler>,
      public VM_Results {
public:
  explicit Restore_Executor(Job& job);
  ~Restore_Executor() override;

  // The whole restore run on the job's thread: true when every readied VM was restored.
  bool execute_i(const Job::Action_Options* options) override;

  // Whether `uri` is exactly the URI of a VM ("/service/sites/<site>/vms/<id>") of one of
  // `sites`, with plain names only.
  static bool is_vm_uri(const std::string& uri, const std::set<std::string>& sites);

  // The job-wide parameter set of this run, from the options, the definition, the source's
  // "id", the host's settings and the VRM account (so after the login); entries_num is the
  // number of the source's entries and drives the parallelism. The per-entry fields stay
  // empty: each entry starts from entry_param. False after logging.
  bool resolve_param(int entries_num, VM_Restore_Param& param);

  // The parameter set of one entry: a copy of the job-wide set with the entry's own fields set
  // from the entry (source VM, time point, pool, and the target VM's URI and original_restore
  // for an entry that names an existing VM). Every per-entry field starts over from the job-wide
  // set, so nothing of an earlier entry (its target VM, its rollback snapshot) reaches the next
  // one. The target's name and location, a created VM's URI and the rollback snapshot are set
  // later, as the entry goes on.
  static VM_Restore_Param entry_param(const VM_Restore_Param& job_param,
                                      const Restore_Source_Entry& entry);

  // Creates an empty VM after the backed-up one for an entry that names no existing VM: its
  // OS, CPU, memory and boot firmware, one empty disk per backed-up volume (on the entry's
  // datastore for it, else the volume's own; thin on DSWare and FusionOne), then one NIC per
  // backed-up NIC the entry maps to a port group (MAC kept when reserve_mac). vm_uri is set as
  // soon as VRM accepted the request; when the creation then fails, times out or is canceled,
  // the VM is deleted again once VRM's task has ended and vm_uri is cleared. True when the VM
  // was made, whatever became of its NICs; else why names the reason for the entry's alert
  // (VRM's refusal, a lost answer, and a VM made that could not be deleted). The request
  // carries a token of its own in the VM's description (vm_request.h).
  bool create_vm(const Restore_Source_Entry& entry, const FusionCompute_Backup_Set& bset,
                 bool reserve_mac, std::string& vm_uri, time_t timeout, std::string& why);
  // The name create_vm gives the entry's new VM: the entry's, else (or when it would clash with
  // the backed-up VM at the same place) the backed-up VM's with the time appended.
  static std::string new_vm_name(const Restore_Source_Entry& entry,
                                 const FusionCompute_Backup_Set& bset);
  // Why an entry makes no VM because its run record cannot be written, with the reason
  // ("... (No space left on device)").
  static std::string record_failure(const Run_Journal* journal);
  // Why an entry makes no VM: what a killed restore left under its name, and what to do.
  static std::string left_vm_reason(const Left_Run_Cleaner::Left_VM& vm);

  // Refuses a job whose entries would overwrite something other than a VM of this VRM's sites,
  // or one VM twice; checked before any VM is touched. False after logging.
  bool check_targets(const std::vector<Restore_Source_Entry>& entries);

  // Deletes a VM that this run created and that holds no restored VM (its task never ran or
  // failed, or its creation failed), and strikes it off `journal`; one no longer outstanding
  // there (finished: the user's) is left alone, as is any VM when the run is over: only the run
  // that made a VM deletes it. A VM that is gone already counts as deleted. True when it is
  // gone; false (logged) when it stays, its record with it, and `left` (when given) says so for
  // the entry's alert: the VM's address, VRM's reason, "delete it by hand".
  bool discard_created_vm(const std::string& vm_uri, Run_Journal* journal,
                          std::string* left = nullptr);
  // After a request whose answer was lost: the one VM proven to be what it asked for is
  // recorded and discarded; no other VM of its name is touched. The request's record stays when
  // that cannot be told, or none is proven (VRM may still make it). `left` as above.
  void discard_unnamed_vm(const VM_Request& request, std::string& left);

  // prepare_original's answer when the job was canceled meanwhile: no alert, the run ends.
  static constexpr int CANCELED = -1;
  // The disks that earlier entries of this job restore over existing VMs, by volume uuid, with
  // the entry's target VM.
  struct Claim {
    std::string uuid;
    std::string name;
  };
  using Claimed_Disks = std::map<std::string, Claim>;
  // Readies an existing target VM to be overwritten with the chain (oldest set first, ending
  // with the entry's set) once no other job holds it or another VM that holds one of the disks
  // it writes: refused while the target is neither running nor stopped, while another such VM
  // is not stopped (or that cannot be told), or when an earlier entry of the job (`claimed`)
  // restores one of those disks; else stopped, and snapshotted when the options ask for it (p's
  // rollback snapshot and disk holders set; `writes` the disks the restore writes). 0, CANCELED,
  // or the code of the alert to raise with `why` (logged).
  int prepare_original(FusionCompute_VM& vm, VM_Restore_Param& p, const Backup_Chain& chain,
                       Snapshot_Manager& snap_mgr, time_t timeout, const Claimed_Disks& claimed,
                       Written_Disks& writes, std::string& why);
  // Takes the locks of `vm` and of the other VMs that hold a disk it would write, in a fixed
  // order when it waits, and reloads `vm` and finds those VMs (`holders`) and the disks it
  // writes (`writes`) under them. 0 when the target is running or stopped and every holder is
  // stopped (the locks stay held in `locks`); CANCELED; else the alert's code with `why`.
  int lock_with_disk_holders(FusionCompute_VM& vm, const Backup_Chain& chain, time_t timeout,
                             VM_Lock_Set& locks, Disk_Holders& holders, Written_Disks& writes,
                             std::string& why);
  // Why the entry restoring over `vm` must not write `writes`: the first disk an earlier entry
  // of the job restores too, and the ways out; "" when none.
  static std::string claimed_by_earlier_entry(const FusionCompute_VM& vm,
                                              const Written_Disks& writes,
                                              const Claimed_Disks& claimed);

  // The start-up of a servant: named after the target VM of its task.
  static bool restore_servant_startup(Servant& servant, const json_spirit::Object& params,
                                      std::shared_ptr<ACE_Log_Msg_Callback> log_cb);

  // Logs into VRM with the account stored for the definition's host id, once per executor.
  bool login_vcenter();

  // One servant's answer (on a scheduler thread): adds a successful VM's sizes to the totals and
  // its history, marks a VM this run created as finished (the user's from then on) and answers
  // CODE_SUCCESS; a servant's failure code passes on as the task's
  // result (CODE_FAILED_RETRY: the scheduler runs the VM again); a response that cannot be read
  // is CODE_FAILED. Alerts in the result go to the job.
  Task_Base::Error handle_vm_result(JSON_RPC_Object_var resp);

  // The job is being stopped.
  bool is_canceled() const { return act_.state == JOB_STATE_CANCELING; }

protected:
  // DELETE with its task followed, refusals tried again within the job's waiting budget. Only
  // while the address holds the VM of `vm_uuid` (when known), and never a VM a restore finished
  // (left as it is: true). False with VRM's reason in `why`; `unknown` (when given) tells a VM
  // kept because it could not be looked up (it may be one a restore finished).
  bool delete_own_vm(const std::string& vm_uri, const std::string& vm_uuid, std::string& why,
                     bool* unknown = nullptr);

  // Where create_vm records a VM (none: not recorded): the run record of the entry's backed-up
  // VM, so that when this job is killed before it finished it, no later restore of that VM
  // makes a second VM of its name, and backups name it.
  Run_Journal* vm_journal_ = nullptr;
  // The job's parameters while execute_i runs: what cleaning up a killed run's records needs.
  const VM_Base_Param* cleanup_param_ = nullptr;
  // The VMs created here by the servant task that restores each, with the record that holds
  // them; filled before the servants start, read by the result handler.
  struct Created_VM {
    std::string uri;
    Run_Journal* journal = nullptr;
    std::string name;  // the entry's target name, for its alerts
  };
  std::map<int, Created_VM> created_by_task_;
  // The VMs made here that their servants deleted when their restores failed (the servant's
  // answer names the VM, and VRM's deletion task ended well): gone, with no look of the job's.
  void note_deleted_vm(const JSON_RPC_Object_var& resp);
  bool deleted_by_servant(const std::string& vm_uri) const;
  mutable std::mutex deleted_lock_;  // guards deleted_by_servant_
  std::set<std::string> deleted_by_servant_;
  // The existing VMs restored over, by servant task, with the snapshot taken before (both
  // empty when none was); filled before the servants start, read by the result handler.
  struct Overwritten_VM {
    std::string snapshot_name;
    std::string snapshot_uri;
  };
  std::map<int, Overwritten_VM> overwritten_by_task_;
  // The target VM of each servant task, "NAME(UUID)", for the lines of the result handler;
  // filled before the servants start.
  std::map<int, std::string> target_by_task_;
  std::string target_of(int task_id, const std::string& vm_key) const;
  // A failed restore over an existing VM whose servant began to write its disks ("disks_written"),
  // or whose servant ended without an answer: the reason its result gives (what the VM's alert
  // and the job's message say) adds that the disks were (or may have been) partly written and
  // names the snapshot to bring the VM back from. True when it did: that VM's failure is
  // alerted even when a cancel stopped its servant.
  bool note_partly_written(JSON_RPC_Object_var& resp) const;
  // A restore over an existing VM that wrote disks other VMs hold as well
  // ("disks_shared_with"): the VM's history line names them, and a failed one's reason too.
  void note_shared_disks(JSON_RPC_Object_var& resp);
  Vrm_Info vrm_info_;
  FusionCompute_VCenter vcenter_;
  std::vector<FusionCompute_VM> vms_;  // the target VMs, in entry order
};

} // namespace fusioncompute
