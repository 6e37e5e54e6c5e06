// The backup run: VMs collected, one servant task per VM, progress pushed while they run, the
// servants' results added up into the job's totals and histories.
#include "backup/fusioncompute/agent/job/backup_executor.h"

#include "backup/fusioncompute/agent/common/progress_reporter.h"
#include "backup/fusioncompute/agent/job/servant_startup.h"
#include "backup/qorv/check_macros.h"
#include "platform/job/error_id_code.h"
#include "platform/job/write_job_alert.h"
#include "platform/servant/servant_task_scheduler.h"

#include <ace/Log_Msg.h>
#include <ace/Time_Value.h>

#include <ctime>

namespace fusioncompute {

namespace {

// The servant of a task is named after its VM.
std::string servant_name(const json_spirit::Object& params)
{
  const json_spirit::String_type* const name = json_spirit::object_get_str(params, "vm_name");
  return name != nullptr ? *name : std::string("FusionCompute");
}

} // namespace

bool Backup_Executor::execute_i(const Job::Action_Options*)
{
  QORV_CHECK_NULL(opts_, false);
  QORV_CHECK_JSON_OBJECT(opts_->value(), false);
  std::vector<std::string> exclusion;
  if (const json_spirit::Array* const patterns =
          json_spirit::object_get_array(opts_->value().get_obj(), "exclusion")) {
    for (const json_spirit::Value& p : *patterns)
      if (p.type() == json_spirit::str_type)
        exclusion.push_back(p.get_str());
  }

  if (!collect_vm(exclusion)) {
    ACE_ERROR((LM_ERROR, "Failed to collect vm.\n"));
    return false;
  }
  VM_Backup_Param param;
  if (!resolve_param(param)) {
    ACE_ERROR((LM_ERROR, "Failed to resolve options from backup job.\n"));
    return false;
  }
  const int vms_per_host = param.parallelism_.vms_per_host;

  Progress_Reporter reporter(evt_handler_, act_);
  Servant_Task_Scheduler scheduler("fusioncompute.servant.backup", 1024);
  if (!scheduler.register_stop_callback([this] { return is_canceled(); }) ||
      !scheduler.enable_owner_limit(vms_per_host) || !scheduler.enable_retry(3, 0))
    return false;

  for (const FusionCompute_VM& vm : vms_) {
    const std::time_t now = std::time(nullptr);
    histories_.update(vm.uuid(), [&](VM_History& h) {
      h.host = vm.host_name().empty() ? vm.location_name() : vm.host_name();
      h.uri = vm.uri();
      h.vm_name = vm.name();
      h.start_time = now;
    });
    // A VM that cannot be handed to a servant fails the job, with an alert that names it.
    if (!reporter.add_vm(vm.uuid(), vm.name(), VM_Job_Progress::STATE_PENDING)) {
      ACE_ERROR((LM_ERROR, "Failed to add VM[%s] to reporter of progress.\n", vm.name().c_str()));
      write_job_alert(&job_, 7, AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_INIT_BACKUP, 0,
                      job_alert_params(vm.name(), "its progress record cannot be made"), 1);
      return false;
    }
    param.vm_uri_ = vm.uri();
    param.vm_name_ = vm.name();
    // Carries the VRM password and the access key: it goes to the servant over its private
    // channel only and is never logged.
    json_spirit::Object task;
    param >> task;
    int task_id = 0;
    if (!scheduler.enqueue_task(task, vrm_info_.host, 0, "backup_vm_" + vm.name(), &task_id)) {
      ACE_ERROR((LM_ERROR, "Failed to enqueue backup servant task of VM[%s].\n", vm.name().c_str()));
      write_job_alert(&job_, 7, AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_INIT_BACKUP, 0,
                      job_alert_params(vm.name(), "its servant task cannot be queued"), 1);
      return false;
    }
    tasks_.add(task_id, vm.uuid());
  }

  // Before any servant asks VRM for anything: a VM without its progress record (a full state
  // disk) fails the job with the reason in its alert.
  std::string unrecorded;
  std::string why;
  if (!reporter.activate(def_.id(), &unrecorded, &why)) {
    // The open's own words: a file of the wrong kind at the record's name is no errno's text.
    if (!unrecorded.empty())
      write_job_alert(&job_, 7, AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_INIT_BACKUP, 0,
                      job_alert_params(unrecorded, "its progress record cannot be made: " + why),
                      1);
    return false;
  }
  // The wait loop below ends as soon as the last servant has ended, not at its next time-out.
  Job& job = job_;
  scheduler.set_finished_callback([&job] { job.state_event().signal(); });
  const std::shared_ptr<ACE_Log_Msg_Callback> log_cb = job_.log_msg_callback();
  if (!scheduler.activate(
          vms_per_host,
          [log_cb](Servant& servant, const json_spirit::Object& params) {
            return init_servant(servant, servant_name(params), log_cb);
          },
          [this](JSON_RPC_Object_var resp) { return handle_vm_result(resp); }))
    return false;

  while (scheduler.is_running() && !is_canceled()) {
    reporter.push_update();
    const ACE_Time_Value timeout(1);  // a cancel is seen within a second
    job_.state_event().wait(&timeout, 0);
  }
  scheduler.wait();
  reporter.flush();

  return finish(job_, act_, "backup", static_cast<int>(vms_.size()));
}

} // namespace fusioncompute
