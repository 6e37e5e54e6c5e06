/*
 * Keeps one VM_Job_Progress record per VM and, after activate, a wrapper per unfinished VM tying
 * that record to its opened progress file. add_vm must run before activate, because the wrappers
 * hold raw pointers into vm_progresses_; push_update_i then reads every file into its record and
 * hands the whole list to the event handler.
 */
#include "backup/fusioncompute/agent/common/progress_reporter.h"

#include "backup/qorv/check_macros.h"
#include "backup/qorv/make_unique_nothrow.h"
#include "platform/runtime/path_conf.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace fusioncompute {

Progress_Reporter::Progress_Reporter(Job_Event_Handler& event_handler, const Job_Activity& job_act)
  : event_handler_(event_handler), job_act_(job_act)
{
}

bool Progress_Reporter::add_vm(std::string vm_uuid, std::string vm_name,
                               VM_Job_Progress::VM_State state)
{
  // Once activate has filled wrapper_, a new record could reallocate vm_progresses_ and leave the
  // wrappers' pointers dangling.
  QORV_CHECK_FALSE(wrapper_.empty(), false);
  QORV_CHECK_EMPTY(vm_uuid, false);
  QORV_CHECK_EMPTY(vm_name, false);
  // The uuid comes from VRM and names the VM's progress file: refuse it here, before the job
  // hands the VM to a servant, rather than at activate.
  QORV_CHECK_FALSE(is_safe_path_name(vm_uuid), false);

  VM_Job_Progress p;
  p.uuid = std::move(vm_uuid);
  p.name = std::move(vm_name);
  p.state = state;
  // A finished VM gets no progress file, so nothing else would ever fill its times.
  if (is_finished(state)) {
    const time_t now = std::time(nullptr);
    p.start_time = now;
    p.end_time = now;
  }
  vm_progresses_.push_back(std::move(p));
  return true;
}

bool Progress_Reporter::activate(const std::string& job_def_id, std::string* failed_vm,
                                 std::string* why)
{
  // A second activate after files were opened is refused here.
  QORV_CHECK_FALSE(wrapper_.empty(), false);
  wrapper_.reserve(vm_progresses_.size());
  for (VM_Job_Progress& v : vm_progresses_) {
    QORV_CHECK_EMPTY(v.uuid, false);
    if (is_finished(v.state))
      continue;
    std::unique_ptr<VM_Progress_Info_Handle> h = make_unique_nothrow<VM_Progress_Info_Handle>();
    if (!h || h->open(job_def_id.c_str(), v.uuid.c_str(), true, true, 0750) != 0) {
      // A failed allocation sets no errno, so ENOMEM is reported; `why` prefers the handle's own
      // error text to strerror.
      const int err = h ? errno : ENOMEM;
      ACE_ERROR((LM_ERROR, "Failed to activate reporter, job_def_id: %s, vm_uuid: %s.\n",
                 job_def_id.c_str(), v.uuid.c_str()));
      if (failed_vm != nullptr)
        *failed_vm = v.name;
      if (why != nullptr)
        *why = h && !h->error().empty() ? h->error() : std::strerror(err);
      errno = err;
      return false;
    }
    // A handle that tests false after a successful open yields no VM_Progress_Info and is refused.
    VM_Progress_Info* const handle = *h ? h->get() : nullptr;
    QORV_CHECK_NULL(handle, false);
    // A file left by an earlier run of the definition starts over.
    handle->reset();
    VM_Progress_Wrapper w;
    w.data = &v;
    w.handle = std::move(h);
    wrapper_.push_back(std::move(w));
  }
  return true;
}

bool Progress_Reporter::push_update_i(bool is_final_update)
{
  const time_t now = std::time(nullptr);
  for (VM_Progress_Wrapper& w : wrapper_) {
    if (w.data == nullptr)
      continue;
    const VM_Progress_Info info = w.handle->get()->load();
    VM_Job_Progress& p = *w.data;
    p.total_bytes = info.total_size;
    p.processed_bytes = info.processed_size;
    p.virtual_disk_count = info.total_volume;
    p.processed_virtual_disk_count = info.processed_volume;
    p.start_time = info.start_time;
    p.end_time = info.end_time;
    p.state = info.state;
    if (is_final_update) {
      // A servant that never finished, or never started, leaves its VM failed.
      if (p.state != VM_Job_Progress::STATE_COMPLETED)
        p.state = VM_Job_Progress::STATE_FAILED;
      // A VM that started but wrote no end time ends now, so its final duration is bounded.
      if (p.start_time != 0 && p.end_time == 0)
        p.end_time = now;
    }
  }
  // Only a handler return of -1 counts as a failed push.
  return event_handler_.handle_vm_progress(vm_progresses_, job_act_.state.load(),
                                           is_final_update) != -1;
}

} // namespace fusioncompute
