// A new target VM for a restore entry, made after the backed-up VM.
//
//   name and location -> disk bodies (datastore types looked up once each) -> site of the
//   location -> POST <site>/vms -> wait for the task -> one NIC per mapped backed-up NIC
#include "backup/fusioncompute/agent/job/restore_executor.h"

#include "backup/fusioncompute/agent/common/datastore.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/common/vrm.h"
#include "backup/fusioncompute/agent/common/vms_named.h"
#include "backup/fusioncompute/agent/common/vrm_task.h"
#include "backup/fusioncompute/agent/resource/left_runs.h"
#include "backup/fusioncompute/agent/resource/vm_request.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/string_format.h"
#include "platform/json/json_dump.h"

#include <ace/Log_Msg.h>

#include <map>
#include <memory>

namespace fusioncompute {

namespace {

json_spirit::Object object_of(std::initializer_list<std::pair<const char*, json_spirit::Value>> kv)
{
  json_spirit::Object o;
  for (const auto& p : kv)
    o[p.first] = p.second;
  return o;
}

} // namespace

std::string Restore_Executor::new_vm_name(const Restore_Source_Entry& entry,
                                          const FusionCompute_Backup_Set& bset)
{
  const Restore_Source_Entry::Options& opts = entry.options;
  const std::string& location = opts.location_urn.empty() ? bset.location_urn : opts.location_urn;
  // The same name at the same place would clash with the backed-up VM itself.
  if (!opts.restore_vm_name.empty() &&
      !(opts.restore_vm_name == bset.vm_name && location == bset.location_urn))
    return opts.restore_vm_name;
  return string_sprintf(
      "%s_%s", bset.vm_name.c_str(),
      POSIX_Time_Format<32u, true>(std::time(nullptr), "%Y-%m-%d %H:%M:%S").c_str());
}

std::string Restore_Executor::record_failure(const Run_Journal* journal)
{
  const std::string error = journal != nullptr ? journal->error() : std::string();
  return "the run record of the restore cannot be written" +
         (error.empty() ? std::string() : " (" + error + ")");
}

std::string Restore_Executor::left_vm_reason(const Left_Run_Cleaner::Left_VM& vm)
{
  const std::string what =
      vm.uri.empty() ? "a VM named '" + vm.name + "'"
                     : "the VM '" + vm.name + "' (" + vm.uri + ")";
  if (!vm.unread.empty())
    return "the run records of the backed-up VM cannot all be read (" + vm.unread + "), and one "
           "that does not read may name a VM '" + vm.name + "'; no VM of that name is made while "
           "one may stand in the way. Run the restore again once that is resolved.";
  if (!vm.held_by.empty())
    return "a record of a run of job " + vm.job_id + " on the backed-up VM that may name a VM '" +
           vm.name + "' is held by job " + vm.held_by + ", which did not let go of it within the "
           "waiting time; no VM of that name is made while one may stand in the way. Run the "
           "restore again once that job has ended.";
  // Each as the record tells it: a killed run, a run that ended and could not delete its VM,
  // or one that ended without ever learning that VRM made it.
  const std::string by =
      "a restore of job " + vm.job_id +
      (!vm.ended          ? " that did not end"
       : vm.found_later   ? " that ended without learning of it (VRM's answer to its request was lost)"
                          : " that failed and could not delete it");
  const std::string no_second = "no second VM of that name is made";
  if (!vm.why.empty())
    return what + " may have been left half-made by " + by + " (" + vm.why + "); " + no_second +
           ". Run the restore again once that is resolved.";
  const std::string rest = " No later run deletes it, as it may be in use, and " + no_second +
                           ". Delete or rename it, then run the restore again.";
  if (vm.ended && vm.found_later)
    return what + " was made by VRM for " + by + "." + rest;
  if (vm.ended)
    return what + " was made by " + by + "." + rest;
  return what + " was left half-made by " + by + ". It was not deleted, as it may be in use, and " +
         no_second + ". Delete or rename it, then run the restore again.";
}

bool Restore_Executor::create_vm(const Restore_Source_Entry& entry,
                                 const FusionCompute_Backup_Set& bset, bool reserve_mac,
                                 std::string& vm_uri, time_t timeout, std::string& why)
{
  why.clear();
  const Restore_Source_Entry::Options& opts = entry.options;
  const std::string location = opts.location_urn.empty() ? bset.location_urn : opts.location_urn;
  const std::string name = new_vm_name(entry, bset);

  // Carries a token of this request, so that a VM found by its name after a lost answer is
  // taken for this request's only when it is proven so (vm_request.h).
  VM_Request request;
  request.name = name;
  request.token = VM_Request::new_token();
  json_spirit::Array disks;
  disks.reserve(bset.volumes.size());
  std::map<std::string, std::string> storage_types;  // by datastore URN, for this call
  for (const FusionCompute_Backup_Set::Volume& vol : bset.volumes) {
    const Restore_Source_Entry::Volume* const mapped = opts.get_volume(vol.uuid);
    const std::string& ds_urn =
        mapped != nullptr && !mapped->datastore_urn.empty() ? mapped->datastore_urn
                                                            : vol.datastore_urn;
    bool thin = vol.thin;
    std::string type;
    const auto known = storage_types.find(ds_urn);
    if (known != storage_types.end()) {
      type = known->second;
    } else {
      std::string ds_uri;
      urn_to_uri(ds_urn, ds_uri);
      Datastore ds;
      if (vcenter_.query_datastore(ds_uri, ds)) {
        type = ds.storage_type;
        storage_types[ds_urn] = type;
      } else {
        ACE_ERROR((LM_ERROR, "Failed to query datastore to restore, urn: %s.\n", ds_urn.c_str()));
      }
    }
    if (type == "DSWARE" || type == "FusionOneStorage")
      thin = true;
    json_spirit::Object disk = object_of({{"diskName", json_spirit::Value(vol.uuid)},
                                          {"pciType", json_spirit::Value(vol.pci_type)},
                                          {"sequenceNum", json_spirit::Value(vol.sequence_num)},
                                          {"quantityGB", json_spirit::Value(vol.quantity)},
                                          {"isThin", json_spirit::Value(thin)},
                                          {"datastoreUrn", json_spirit::Value(ds_urn)}});
    if (vol.pci_type == "SCSI")
      disk["scsiCommandPassthrough"] = json_spirit::Value("False");
    disks.push_back(json_spirit::Value(disk));
    request.disks.push_back({vol.uuid, static_cast<std::int64_t>(vol.quantity)});
  }

  const json_spirit::Object body = object_of(
      {{"name", json_spirit::Value(name)},
       {"description", json_spirit::Value(request.token)},
       {"location", json_spirit::Value(location)},
       {"autoBoot", json_spirit::Value(false)},
       {"isBindingHost", json_spirit::Value(false)},
       {"osOptions", json_spirit::Value(object_of({{"osType", json_spirit::Value(bset.os_type)},
                                                   {"osVersion", json_spirit::Value(bset.os_version)}}))},
       {"vmConfig",
        json_spirit::Value(object_of(
            {{"cpu", json_spirit::Value(object_of({{"quantity", json_spirit::Value(bset.cpu_count)}}))},
             {"memory",
              json_spirit::Value(object_of({{"quantityMB", json_spirit::Value(bset.memory_mbytes)}}))},
             {"properties", json_spirit::Value(object_of(
                                {{"bootFirmware", json_spirit::Value(bset.boot_firmware)}}))},
             {"disks", json_spirit::Value(disks)},
             {"nics", json_spirit::Value(json_spirit::Array())}}))}});

  std::string site_id;
  if (!get_site_from_urn(location, site_id)) {
    ACE_ERROR((LM_ERROR, "Failed to get site from urn : %s.\n", location.c_str()));
    why = "its location " + location + " names no site";
    return false;
  }
  const std::string path = string_sprintf("/service/sites/%s/vms", site_id.c_str());
  const std::shared_ptr<Vrm> vrm = vcenter_.vrm().lock();
  QORV_CHECK_NULL(vrm, false);

  const json_spirit::JSON_Dump text(body);
  ACE_DEBUG((LM_DEBUG, "Creating VM[%s] of fusioncompute : %s\n", name.c_str(), text.c_str()));
  // Recorded before it is asked for, with the VMs of its name already there: should VRM's
  // answer be lost, or the run be killed before it reads it, the VM made is the VM of that name
  // that was not there before.
  request.vms_uri = path;
  if (vm_journal_ != nullptr) {
    if (!find_vms_named(vcenter_, path, name, request.before)) {
      ACE_ERROR((LM_ERROR, "VM[%s] is not created: the VMs of that name cannot be listed, so a VM "
                 "made without an answer could not be told from them.\n", name.c_str()));
      why = "the VMs of that name cannot be listed";
      return false;
    }
    if (!vm_journal_->add(Run_Journal::VM_REQUEST, name, request.extra())) {
      ACE_ERROR((LM_ERROR, "VM[%s] is not created: the run record of the restore cannot be "
                 "written.\n", name.c_str()));
      why = record_failure(vm_journal_);
      return false;
    }
  }
  Create_VM_Task task;
  bool refused = false;
  if (!vrm->create_vm(path, body, task, &refused, &why) || task.vm_uri.empty()) {
    ACE_ERROR((LM_ERROR, "Failed to make task of creating VM[%s].\n", name.c_str()));
    if (why.empty())
      why = "VRM's answer names no VM";
    if (refused) {
      if (vm_journal_ != nullptr)
        vm_journal_->done(Run_Journal::VM_REQUEST, name);  // VRM made nothing
    } else {
      std::string left;
      discard_unnamed_vm(request, left);
      if (!left.empty())
        why += "; " + left;
    }
    return false;
  }
  vm_uri = task.vm_uri;
  const bool recorded =
      vm_journal_ == nullptr ||
      (vm_journal_->add(Run_Journal::CREATED_VM, vm_uri, Left_Run_Cleaner::created_vm_extra("", name)) &&
       vm_journal_->done(Run_Journal::VM_REQUEST, name));
  ACE_DEBUG((LM_DEBUG, "Waiting for creating VM[%s], vm_uri: %s.\n", name.c_str(),
             vm_uri.c_str()));
  const Vrm::Cancel_Callback canceled = [this] { return is_canceled(); };
  bool made = recorded && vrm->wait_task(task, canceled, timeout) && task.success;
  if (made && vm_journal_ != nullptr) {
    // Its uuid tells, later, that whatever answers at the address is still this VM.
    FusionCompute_VM vm;
    made = vcenter_.get_vm(vm_uri, vm) &&
           vm_journal_->update(Run_Journal::CREATED_VM, vm_uri,
                               Left_Run_Cleaner::created_vm_extra(vm.uuid(), vm.name()));
  }
  if (!made) {
    ACE_ERROR((LM_ERROR, "Failed to create VM[%s]%s.\n", name.c_str(),
               recorded ? "" : ": the run record of the restore cannot be written"));
    why = recorded ? "VRM did not finish making it" : record_failure(vm_journal_);
    // A wait cut short (a cancel, the time-out) may leave VRM still making the VM: let the task
    // end, then take away what it made, so no half-made VM stays behind.
    Create_VM_Task ending(task);
    vrm->wait_task(ending, nullptr, timeout);
    std::string left;
    if (!discard_created_vm(vm_uri, recorded ? vm_journal_ : nullptr, &left))
      why += "; " + left;
    vm_uri.clear();
    return false;
  }

  for (const FusionCompute_Backup_Set::Network_Adapter& nic : bset.network_adapters) {
    const Restore_Source_Entry::Network_Adapter* const mapped =
        opts.get_network_adapter(nic.name);
    if (mapped == nullptr)
      continue;
    ACE_DEBUG((LM_DEBUG, "Creating virtual nics named '%s'.\n", mapped->name.c_str()));
    // A NIC that cannot be made leaves the VM without it; the restore goes on.
    vcenter_.create_virtual_nics(vm_uri, mapped->name, mapped->port_group_urn,
                                 reserve_mac ? nic.mac : std::string(), nic.sequence_num,
                                 canceled, timeout);
  }
  return true;
}

} // namespace fusioncompute
