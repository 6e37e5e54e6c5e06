#pragma once
// The executor of a FusionCompute backup job: resolves the job's entries to VMs, derives the
// parameter set every VM's servant starts from, keeps a progress file per VM, hands one task per
// VM to the host's servant scheduler and adds up the servants' results.
//
// The job templates build one executor per job action; execute_i runs on the job's thread, the
// result handler on the scheduler's threads (hence the atomic totals).
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"
#include "backup/fusioncompute/agent/common/vm_backup_param.h"
#include "backup/fusioncompute/agent/common/vrm_info.h"
#include "backup/fusioncompute/agent/job/backup_options.h"
#include "backup/fusioncompute/agent/job/backup_source.h"
#include "backup/fusioncompute/agent/job/vm_results.h"
#include "backup/job/job_executor_t.h"
#include "backup/models/task/task_base.h"
#include "platform/client_io/client_io_base.h"
#include "platform/client_io/pool_info.h"
#include "platform/job/job_event_handler.h"
#include "platform/jsonrpc/json_rpc_object.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fusioncompute {

class Backup_Executor
    : public Job_Executor_T<Backup_Source, Backup_Options, Job_Event_Handler>,
      public VM_Results {
public:
  explicit Backup_Executor(Job& job);
  ~Backup_Executor() override;

  // The whole backup run on the job's thread: true when every collected VM was backed up.
  bool execute_i(const Job::Action_Options* options) override;

  // The job-wide parameter set of this run, from the options, the definition, the host's
  // settings and the target pool (whose information lands in pool_info_). Needs the VMs
  // collected (their number drives the parallelism) and VRM logged in (its version names the
  // catalog's instance version). vm_uri_ and vm_name_ stay for each VM. False after logging.
  bool resolve_param(VM_Backup_Param& param);
  // Client IO options of the job: compression (automatic unless named), overwrite, the
  // definition's retry time and rate limits (one budget that every stream of the job shares),
  // the host's access key and the pool's own settings. False after logging when the pool is
  // unknown or refuses them. `channels` is no longer used.
  bool set_io_options(const int channels, const std::string& compression,
                      const int compression_level, Client_IO_Base::Options& io_opts);

  // Resolves the source's entries (VMs, or clusters, hosts, sites and folders holding them) to
  // the VMs to back up, in ascending order of URI, into vms_: templates, VMs whose name matches
  // an exclusion pattern and running VMs that need their tools but do not run them are left
  // out. An entry that cannot be read or scanned and a VM that cannot be loaded are counted as
  // skipped (count_skipped): failed VMs of the job. True when at least one VM is left. A source
  // of more than MAX_SOURCE_ENTRIES entries is refused before VRM is asked; every
  // SOURCE_PROGRESS_STEP VMs queried are logged.
  bool collect_vm(const std::vector<std::string>& exclusion);
  static constexpr std::size_t MAX_SOURCE_ENTRIES = 10000;
  static constexpr std::size_t SOURCE_PROGRESS_STEP = 100;
  // Logs into VRM with the account stored for the definition's host id, once per executor.
  bool login_vcenter();

  // One servant's answer (on a scheduler thread): adds a successful VM's sizes to the totals and
  // its history and answers CODE_SUCCESS; a servant's failure code passes on as the task's
  // result (CODE_FAILED_RETRY: the scheduler runs the VM again); a response that cannot be read
  // is CODE_FAILED. Alerts in the result go to the job.
  Task_Base::Error handle_vm_result(JSON_RPC_Object_var resp);

  // The job is being stopped.
  bool is_canceled() const { return act_.state == JOB_STATE_CANCELING; }

protected:
  Vrm_Info vrm_info_;
  FusionCompute_VCenter vcenter_;
  std::vector<FusionCompute_VM> vms_;  // in ascending order of URI
  Pool_Info pool_info_;
};

} // namespace fusioncompute
