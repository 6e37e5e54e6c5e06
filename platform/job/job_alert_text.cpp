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
  case AGENT_FUSIONCOMPUTE_CODE_VM_BACKUP_FAILED: return "Failed to back up the VM.";
  case AGENT_FUSIONCOMPUTE_CODE_VM_RESTORE_FAILED: return "Failed to restore the VM.";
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

std::string job_alert_reason(const Job_Alert& alert)
{
  const json_spirit::Value& p = alert.params;
  if (p.type() == json_spirit::array_type && p.get_array().size() >= 2 &&
      p.get_array()[1].type() == json_spirit::str_type)
    return p.get_array()[1].get_str();
  if (p.type() == json_spirit::obj_type) {
    if (const json_spirit::String_type* const why = json_spirit::object_get_str(p.get_obj(), "reason"))
      return *why;
  }
  return std::string();
}

namespace {

// A text that ends a sentence: trailing blanks go, a full stop is added when none ends it.
std::string sentence(std::string text)
{
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?')
    text += '.';
  return text;
}

} // namespace

std::string job_failure_summary(const std::vector<Job_Alert>& alerts,
                                const std::vector<VM_Job_Progress>& vms,
                                const std::string& first_error)
{
  if (!alerts.empty()) {
    const std::string vm = job_alert_vm(alerts.front());
    std::string reason = sentence(job_alert_reason(alerts.front()));
    // An alert raised with nothing but its code: the first error logged under the job is the
    // step that failed, and usually names what it failed on.
    if (vm.empty() && reason.empty())
      reason = sentence(first_error);
    std::string text = job_alert_text(alerts.front());
    if (!vm.empty() || !reason.empty()) {
      text.pop_back();  // the texts end with a full stop
      if (!vm.empty())
        text += " (VM " + vm + ")";
      text += reason.empty() ? "." : ": " + reason;
    }
    return "The job failed: " + text;
  }
  // Nothing was raised: the first error logged under the job says what went wrong, such as an
  // executor giving up before any VM was reached.
  const std::string line = sentence(first_error);
  if (!line.empty())
    return "The job failed: " + line;
  for (const VM_Job_Progress& vm : vms) {
    if (vm.state == VM_Job_Progress::STATE_FAILED)
      return "The job failed: VM " + vm.name + " failed.";
  }
  return "The job failed.";
}
