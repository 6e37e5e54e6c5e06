#include "platform/job/job_alert_text.h"

#include "platform/job/error_id_code.h"

std::string job_alert_text(const Job_Alert& alert)
{
  switch (alert.code) {
  case AGENT_FUSIONCOMPUTE_CODE_SNAPSHOT_FAILED: return "Failed to create a snapshot of the VM.";
  case AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_LOGIN_VCENTER: return "Failed to log in to VRM.";
  case AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_LOAD_VM: return "Failed to load the VM from VRM.";
  case AGENT_FUSIONCOMPUTE_CODE_DATASTORE_SPACE_NOT_ENOUGH:
    return "Not enough space is left for the VM's backup.";
  case AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_INIT_BACKUP: return "Failed to prepare the backup.";
  case AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_CREATE_VM: return "Failed to create the VM.";
  case AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_GET_CATALOG:
    return "Failed to read the VM's backup sets from the catalog.";
  case AGENT_FUSIONCOMPUTE_CODE_DELETE_SNAPSHOT_FAILED: return "Failed to delete the VM's snapshot.";
  case AGENT_FUSIONCOMPUTE_CODE_TOOLS_NOT_RUNNING: return "The VM's tools are not running.";
  case AGENT_FUSIONCOMPUTE_CODE_OVERWRITE_RECOVERY_FAILED:
    return "Failed to restore over the existing VM.";
  case AGENT_FUSIONCOMPUTE_CODE_RESTORE_BY_SNAPSHOT_FAILED:
    return "Failed to restore the VM from its snapshot.";
  case AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_STOP_VM: return "Failed to stop the VM.";
  default: return "Alert code " + std::to_string(alert.code) + ".";
  }
}

std::string job_alert_vm(const Job_Alert& alert)
{
  const json_spirit::Value& p = alert.params;
  if (p.type() == json_spirit::str_type)
    return p.get_str();
  if (p.type() == json_spirit::array_type && !p.get_array().empty() &&
      p.get_array().front().type() == json_spirit::str_type)
    return p.get_array().front().get_str();
  if (p.type() == json_spirit::obj_type) {
    if (const json_spirit::String_type* const name = json_spirit::object_get_str(p.get_obj(), "name"))
      return *name;
  }
  return std::string();
}

std::string job_failure_summary(const std::vector<Job_Alert>& alerts,
                                const std::vector<VM_Job_Progress>& vms)
{
  if (!alerts.empty()) {
    const std::string vm = job_alert_vm(alerts.front());
    std::string text = job_alert_text(alerts.front());
    if (!vm.empty()) {
      text.pop_back();  // the texts end with a full stop
      text += " (VM " + vm + ").";
    }
    return "The job failed: " + text;
  }
  for (const VM_Job_Progress& vm : vms) {
    if (vm.state == VM_Job_Progress::STATE_FAILED)
      return "The job failed: VM " + vm.name + " failed.";
  }
  return "The job failed.";
}
