#pragma once
// The job side of the per-VM progress files. A job adds its VMs, then activate() creates and
// zeroes one file per unfinished VM (<prefix>/<job definition id>/<VM uuid>, see
// vm_progress_info.h) before any servant starts; while the servants write their files, each
// push copies every file into the VM's progress record and hands the whole list to the job's
// event handler.
//
//   Progress_Reporter reporter(evt_handler_, act_);
//   reporter.add_vm(uuid, name, VM_Job_Progress::STATE_PENDING);   // once per VM
//   reporter.activate(def_.id());                                   // once
//   while (...) reporter.push_update();                             // while servants run
//   reporter.flush();                                               // once, at the end
//
// Used by the job thread only. Destroying it unmaps the files and leaves them on disk.
#include "backup/fusioncompute/agent/common/vm_progress_info.h"
#include "platform/job/job_activity.h"
#include "platform/job/job_event_handler.h"
#include "platform/job/vm_job_progress.h"

#include <memory>
#include <string>
#include <vector>

namespace fusioncompute {

// Completed and failed VMs are done: they get no file and are reported as they were added.
inline bool is_finished(VM_Job_Progress::VM_State state)
{
  return state == VM_Job_Progress::STATE_COMPLETED || state == VM_Job_Progress::STATE_FAILED;
}

class Progress_Reporter {
public:
  Progress_Reporter(Job_Event_Handler& event_handler, const Job_Activity& job_act);
  Progress_Reporter(const Progress_Reporter&) = delete;
  Progress_Reporter& operator=(const Progress_Reporter&) = delete;

  // Appends one VM; refused once active, for an empty uuid or name, and for a uuid that may not
  // become a file name. A finished VM gets its start and end time now.
  bool add_vm(std::string vm_uuid, std::string vm_name, VM_Job_Progress::VM_State state);
  // Creates, maps and zeroes the file of every unfinished VM. A failure leaves the files opened
  // so far mapped; the VMs after it get none. Refused when already active. On a failure to make
  // a VM's file, errno says why (ENOSPC: the state file system is full), `failed_vm` (when
  // given) names the VM and `why` (when given) gives the reason as the open logged it ("...: it
  // is not a regular file", which no errno says).
  bool activate(const std::string& job_def_id, std::string* failed_vm = nullptr,
                std::string* why = nullptr);
  bool push_update() { return push_update_i(false); }
  // The final report: a VM that did not complete counts as failed.
  bool flush() { return push_update_i(true); }

  const std::vector<VM_Job_Progress>& progresses() const { return vm_progresses_; }

private:
  struct VM_Progress_Wrapper {
    VM_Job_Progress* data = nullptr;  // the VM's record in vm_progresses_
    std::unique_ptr<VM_Progress_Info_Handle> handle;
  };

  bool push_update_i(bool is_final_update);

  Job_Event_Handler& event_handler_;
  const Job_Activity& job_act_;
  // Never grows once wrapper_ is filled, so the wrappers' pointers stay valid.
  std::vector<VM_Job_Progress> vm_progresses_;
  std::vector<VM_Progress_Wrapper> wrapper_;
};

} // namespace fusioncompute
