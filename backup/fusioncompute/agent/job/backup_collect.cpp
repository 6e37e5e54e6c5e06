// The backup job's VMs: the source's entries resolved through VRM, less templates, excluded
// names and VMs without the tools they need.
#include "backup/fusioncompute/agent/job/backup_executor.h"

#include "backup/fusioncompute/agent/common/lister.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/fusioncompute/agent/job/backup_source_entry.h"
#include "backup/qorv/check_macros.h"
#include "platform/http/uri_parser.h"
#include "platform/job/error_id_code.h"
#include "platform/job/write_job_alert.h"
#include "platform/runtime/wildcard_filter.h"

#include <ace/Log_Msg.h>

#include <set>
#include <vector>

namespace fusioncompute {

bool Backup_Executor::collect_vm(const std::vector<std::string>& exclusion)
{
  QORV_CHECK_NULL(src_, false);
  QORV_CHECK_JSON_OBJECT(src_->value(), false);
  const json_spirit::Array* const entries =
      json_spirit::object_get_array(src_->value().get_obj(), "entries");
  if (entries == nullptr) {
    ACE_ERROR((LM_ERROR, "Entries not found in backup source, job_uuid: %s, name: %s\n",
               def_.id().c_str(), def_.name().c_str()));
    return false;
  }
  // Each entry costs VRM queries one after the other: far more than this would keep the job
  // resolving its source for hours.
  if (entries->size() > MAX_SOURCE_ENTRIES) {
    ACE_ERROR((LM_ERROR,
               "The backup source of job %s names %B entries; a job takes at most %B. Split it "
               "into several jobs, or name clusters or hosts instead of single VMs.\n",
               def_.id().c_str(), static_cast<std::size_t>(entries->size()),
               static_cast<std::size_t>(MAX_SOURCE_ENTRIES)));
    return false;
  }
  if (!login_vcenter()) {
    write_job_alert(&job_, 7, AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_LOGIN_VCENTER, 0,
                    json_spirit::Value(), 1);
    return false;
  }

  // A VM named by two entries (itself and its cluster) is backed up once.
  std::set<std::string> uris;
  // An entry or VM that cannot be resolved is work asked for and not done: it is counted as
  // skipped, so the job cannot end as a success, with an alert that names it.
  const auto skip = [this](const std::string& what, const std::string& why) {
    write_job_alert(&job_, 7, AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_LOAD_VM, 0,
                    job_alert_params(what, why), 1);
    count_skipped();
  };
  int number = 0;
  for (const json_spirit::Value& v : *entries) {
    ++number;
    Backup_Source_Entry entry;
    if (v.type() != json_spirit::obj_type || !(entry << v.get_obj())) {
      ACE_ERROR((LM_ERROR, "Failed to parse entry in backup source, job_uuid: %s, name: %s.\n",
                 def_.id().c_str(), def_.name().c_str()));
      skip("entry " + std::to_string(number), "the entry does not read");
      continue;
    }
    URI url;
    if (!URI_Parser::parse(entry.url.c_str(), url)) {
      ACE_ERROR((LM_ERROR,
                 "Failed to parse url '%s' in backup source entries, job_uuid: %s, name: %s.\n",
                 entry.url.c_str(), def_.id().c_str(), def_.name().c_str()));
      skip(entry.name.empty() ? "entry " + std::to_string(number) : entry.name,
           "its address does not read");
      continue;
    }
    const std::string path = url.path(false);
    if (entry.type == "VirtualMachine") {
      uris.insert(path);
      continue;
    }
    Lister lister(entry.type, "", path, vcenter_);
    if (!lister.scan_vm_uri(uris)) {
      ACE_ERROR((LM_ERROR, "Failed to scan entry named '%s', job_uuid: %s, name: %s.\n",
                 entry.name.c_str(), def_.id().c_str(), def_.name().c_str()));
      skip(entry.name.empty() ? "entry " + std::to_string(number) : entry.name,
           "its VMs cannot be listed");
    } else if (lister.kept_changing()) {
      // Every VM some read saw is taken: one deleted meanwhile fails to load below, counted.
      ACE_ERROR((LM_WARNING,
                 "The VM list of the backup source entry '%s' (%s %s) kept changing while it "
                 "was read, job_uuid: %s; every VM seen in any of its reads is taken.\n",
                 printable_for_log(entry.name).c_str(), printable_for_log(entry.type).c_str(),
                 printable_for_log(entry.url).c_str(), def_.id().c_str()));
    }
  }

  const MTF::Wildcard_Filter filter(exclusion, {}, '/', true);
  vms_.clear();
  // Two spellings of one VM's URI load the same VM: it is backed up once, as the first.
  std::set<std::string> uuids;
  std::size_t queried = 0;
  for (const std::string& uri : uris) {
    // A long source shows that it moves.
    if (++queried % SOURCE_PROGRESS_STEP == 0)
      ACE_DEBUG((LM_INFO, "Queried %B of the %B VMs of the backup source from VRM.\n",
                 static_cast<std::size_t>(queried), static_cast<std::size_t>(uris.size())));
    FusionCompute_VM vm;
    if (!vcenter_.get_vm(uri, vm)) {
      ACE_ERROR((LM_ERROR, "Failed to query VM from FusionCompute: %s, skip backing it up.\n",
                 uri.c_str()));
      skip(uri, "no VM loads from this address");
      continue;
    }
    if (!uuids.insert(vm.uuid()).second) {
      ACE_DEBUG((LM_INFO, "VM[%s] is named twice in the backup source (%s), backing it up once.\n",
                 vm.name().c_str(), uri.c_str()));
      continue;
    }
    if (vm.is_template()) {
      ACE_DEBUG((LM_INFO, "VM[%s] is template, skip backing it up.\n", vm.name().c_str()));
      continue;
    }
    if (!filter.is_include(vm.name().c_str(), false)) {
      ACE_DEBUG((LM_INFO, "Excluded FusionCompute VM '%s'.\n", vm.name().c_str()));
      continue;
    }
    if (vm.need_vm_tools() && !vm.vm_tool_running()) {
      json_spirit::Array params;
      params.push_back(json_spirit::Value(vm.name()));
      write_job_alert(&job_, 9, AGENT_FUSIONCOMPUTE_CODE_TOOLS_NOT_RUNNING, 0,
                      json_spirit::Value(params), 1);
      ACE_ERROR((LM_WARNING, "Skip backing up FusionCompute VM '%s' without running Tools.\n",
                 vm.name().c_str()));
      continue;
    }
    vms_.push_back(std::move(vm));
  }
  ACE_DEBUG((LM_DEBUG, "There are %d VM ready for backup.\n", static_cast<int>(vms_.size())));
  return !vms_.empty();
}

} // namespace fusioncompute
