// The restore run: every entry's target VM made ready (a new one created after the backed-up VM,
// or an existing one stopped and snapshotted), one servant task per VM, progress pushed while
// they run, the servants' results added up into the job's totals and histories.
//
//   targets checked (shape, site, one entry per VM)   nothing touched yet when refused
//   for each entry: catalog + create, or load + stop + snapshot; reporter; task
//   reporter and scheduler activated; wait loop; results
//   clean-up tail (always): VMs created here whose task did not succeed are deleted
#include "backup/fusioncompute/agent/job/restore_executor.h"

#include "backup/fusioncompute/agent/common/progress_reporter.h"
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/common/disk_holders.h"
#include "backup/fusioncompute/agent/common/vm_lock_set.h"
#include "backup/fusioncompute/agent/job/restore_catalog.h"
#include "backup/fusioncompute/agent/resource/left_runs.h"
#include "backup/fusioncompute/agent/job/servant_result.h"
#include "backup/fusioncompute/agent/job/servant_startup.h"
#include "backup/json_spirit/json_extract.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/scoped_deleter.h"
#include "platform/job/error_id_code.h"
#include "platform/job/write_job_alert.h"
#include "platform/servant/servant_task_scheduler.h"

#include <ace/Log_Msg.h>
#include <ace/Time_Value.h>

#include <ctime>
#include <cctype>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace fusioncompute {

namespace {

// A plain name of VRM: letters, digits, '_', '.' and '-', never "." or "..".
bool is_vrm_id(const std::string& s)
{
  if (s.empty() || s == "." || s == "..")
    return false;
  for (const char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'))
      return false;
  return true;
}

} // namespace

bool Restore_Executor::is_vm_uri(const std::string& uri, const std::set<std::string>& sites)
{
  static const std::string prefix = "/service/sites/";
  if (uri.compare(0, prefix.size(), prefix) != 0)
    return false;
  const std::size_t site_end = uri.find('/', prefix.size());
  if (site_end == std::string::npos)
    return false;
  const std::string site = uri.substr(prefix.size(), site_end - prefix.size());
  static const std::string vms = "/vms/";
  if (uri.compare(site_end, vms.size(), vms) != 0)
    return false;
  const std::string id = uri.substr(site_end + vms.size());
  return is_vrm_id(site) && is_vrm_id(id) && sites.count(site) != 0;
}

bool Restore_Executor::check_targets(const std::vector<Restore_Source_Entry>& entries)
{
  std::set<std::string> sites;
  bool sites_read = false;
  std::set<std::string> targets;
  for (const Restore_Source_Entry& entry : entries) {
    const std::string& uri = entry.options.restore_vm_uri;
    if (uri.empty())
      continue;
    if (!sites_read) {
      FusionCompute_Sites found;
      if (!vcenter_.query_sites(found)) {
        ACE_ERROR((LM_ERROR, "Failed to query the sites of VRM to check the restore targets.\n"));
        return false;
      }
      for (const FusionCompute_Site& s : found) {
        std::string id;
        if (get_site_from_uri(s.uri(), id))
          sites.insert(id);
      }
      sites_read = true;
    }
    // The VM is stopped by force and overwritten: the URI must name a VM, nothing else.
    if (!is_vm_uri(uri, sites)) {
      ACE_ERROR((LM_ERROR, "The restore target '%s' of VM[%s] is not a VM of this VRM's sites; "
                 "the job is refused.\n", uri.c_str(), entry.options.restore_vm_name.c_str()));
      return false;
    }
    if (!targets.insert(uri).second) {
      ACE_ERROR((LM_ERROR, "Two entries of the restore job target VM '%s'; the job is refused.\n",
                 uri.c_str()));
      return false;
    }
  }
  return true;
}

int Restore_Executor::prepare_original(FusionCompute_VM& vm, VM_Restore_Param& p,
                                       const Backup_Chain& chain, Snapshot_Manager& snap_mgr,
                                       time_t timeout, const Claimed_Disks& claimed,
                                       Written_Disks& writes, std::string& why)
{
  // Stopped and snapshotted only while no other job works on the VM: a safety snapshot of a VM
  // that another restore is writing would hold a half-restored VM. The same holds for the other
  // VMs that hold its disks. The servant takes the locks again for its own run.
  VM_Lock_Set locks;
  Disk_Holders holders;
  const int refused = lock_with_disk_holders(vm, chain, timeout, locks, holders, writes, why);
  if (refused != 0)
    return refused;
  // Two entries of one job that write one disk would take turns, and the later point would win
  // over the earlier in silence.
  why = claimed_by_earlier_entry(vm, writes, claimed);
  if (!why.empty()) {
    why += ". Nothing was stopped, snapshotted or written";
    ACE_ERROR((LM_ERROR, "Failed to restore VM %s: %s.\n", vm_label(vm).c_str(), why.c_str()));
    return AGENT_FUSIONCOMPUTE_CODE_OVERWRITE_RECOVERY_FAILED;
  }
  p.disk_holders_.clear();
  for (const Disk_Holder& h : holders)
    p.disk_holders_[h.vm_uuid] = h.vm_name;
  if (!holders.empty())
    ACE_ERROR((LM_WARNING, "VM %s: the restore rewrites disks that the stopped VM(s) %s hold as "
               "well.\n", vm_label(vm).c_str(), holder_names(holders).c_str()));
  if (vm.status() == FusionCompute_VM::RUNNING &&
      !vcenter_.stop_vm(vm, [this] { return is_canceled(); }, timeout, true)) {
    if (is_canceled())
      return CANCELED;
    ACE_ERROR((LM_ERROR, "Failed to stop VM %s.\n", vm_label(vm).c_str()));
    return AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_STOP_VM;
  }
  if (p.snapshot_before_overwrite_) {
    if (!snap_mgr.create(vm, timeout, "normal")) {
      if (is_canceled())
        return CANCELED;
      ACE_ERROR((LM_ERROR, "Failed to create snapshot for VM %s.\n", vm_label(vm).c_str()));
      return AGENT_FUSIONCOMPUTE_CODE_SNAPSHOT_FAILED;
    }
    if (const std::shared_ptr<VM_Snapshot> snap = vm.snapshot().lock())
      p.rollback_snap_uri_ = snap->uri;
  }
  return 0;
}

bool Restore_Executor::execute_i(const Job::Action_Options*)
{
  QORV_CHECK_NULL(src_, false);
  QORV_CHECK_JSON_OBJECT(src_->value(), false);
  if (!login_vcenter()) {
    write_job_alert(&job_, 7, AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_LOGIN_VCENTER, 0,
                    json_spirit::Value(), 1);
    ACE_ERROR((LM_ERROR, "Failed to login vcenter.\n"));
    return false;
  }
  const json_spirit::Array* entries = nullptr;
  std::string src_id;
  try {
    json_spirit::extract_or_throw(src_->value().get_obj())("entries", entries, true)("id", src_id,
                                                                                      true);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse restore source: %s.\n", e.what()));
    return false;
  }
  VM_Restore_Param param;
  if (!resolve_param(static_cast<int>(entries->size()), param)) {
    ACE_ERROR((LM_ERROR, "Failed to load param.\n"));
    return false;
  }
  const int vms_per_host = param.parallelism_.vms_per_host;
  const time_t timeout = static_cast<time_t>(param.retry_.max_waiting_timeout);
  cleanup_param_ = &param;
  auto forget_param = make_deleter([this] { cleanup_param_ = nullptr; });

  Progress_Reporter reporter(evt_handler_, act_);
  Servant_Task_Scheduler scheduler("fusioncompute.servant.restore", 1024);
  if (!scheduler.register_stop_callback([this] { return is_canceled(); }) ||
      !scheduler.enable_owner_limit(vms_per_host) || !scheduler.enable_retry(3, 0)) {
    ACE_ERROR((LM_ERROR, "Failed to register scheduler.\n"));
    return false;
  }

  // An entry skipped here or below is work asked for and not done: it is counted as a failed
  // VM of the job, with an alert that names it.
  const auto skip = [this](int code, const std::string& name, const std::string& why = std::string()) {
    write_job_alert(&job_, 7, code, 0, job_alert_params(name, why), 1);
    count_skipped();
  };
  std::vector<Restore_Source_Entry> loaded;
  int number = 0;
  for (const json_spirit::Value& v : *entries) {
    ++number;
    Restore_Source_Entry entry;
    if (v.type() != json_spirit::obj_type || !(entry << v.get_obj())) {
      ACE_ERROR((LM_ERROR, "Failed to parse entry %d in restore source, job_uuid: %s, name: %s.\n",
                 number, def_.id().c_str(), def_.name().c_str()));
      skip(AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_LOAD_VM, "entry " + std::to_string(number),
           "the entry does not read");
      continue;
    }
    loaded.push_back(std::move(entry));
  }
  // Before any VM is stopped, snapshotted or written.
  if (!check_targets(loaded))
    return false;

  // VMs created here, with the task that restores each (0: none). The tail deletes those whose
  // task did not succeed: a run that ends early, a cancel, a task that never ran.
  struct Created {
    std::string uri;
    int task_id = 0;
    Run_Journal* journal = nullptr;
    std::string name;  // the entry's target name
  };
  std::vector<Created> created;
  // The run records of the backed-up VMs whose entries make a new VM, by VM uuid. Declared
  // before the tail, which settles them.
  std::map<std::string, std::unique_ptr<Run_Journal>> journals;
  struct Tail {
    std::function<void()> run;
    ~Tail() { run(); }
  } tail{[&] {
    vm_journal_ = nullptr;
    created_by_task_.clear();
    for (const Created& c : created) {
      if (c.task_id != 0 && tasks_.succeeded(c.task_id)) {
        if (c.journal != nullptr)
          c.journal->done(Run_Journal::CREATED_VM, c.uri);  // a finished VM is the user's
        continue;
      }
      // A VM that stays is the operator's to delete: the entry's alert says so, not just the log.
      std::string left;
      if (!discard_created_vm(c.uri, c.journal, &left))
        write_job_alert(&job_, 7, AGENT_FUSIONCOMPUTE_CODE_VM_RESTORE_FAILED, 0,
                        job_alert_params(c.name, left), 1);
    }
    // What is still recorded is a VM whose deletion failed, or a request VRM never answered:
    // later restores of its VM keep clear of it.
    for (const auto& j : journals)
      j.second->close();
  }};

  vms_.reserve(loaded.size());
  Claimed_Disks claimed;
  Snapshot_Manager snap_mgr(vcenter_.vrm(), [this] { return is_canceled(); });
  for (const Restore_Source_Entry& entry : loaded) {
    if (is_canceled()) {
      ACE_DEBUG((LM_INFO, "The restore job is canceled; no further target VM is made ready.\n"));
      return false;
    }
    Job_Result::Restore_Path_Entry path;
    path.pool_uuid = entry.source.catalog_pool_uuid;
    job_.append_result(std::move(path));

    VM_Restore_Param p = entry_param(param, entry);
    const std::string& target_name = entry.options.restore_vm_name.empty()
                                         ? entry.source.vm_name
                                         : entry.options.restore_vm_name;
    const bool original = !entry.options.restore_vm_uri.empty();
    // The set the entry restores: a new VM is shaped after it, an existing VM gets its disks
    // written, and the servant restores that very set.
    FusionCompute_Backup_Set bset;
    Backup_Chain chain;  // what the servant replays: the disks it writes over an existing VM
    {
      const std::string* const pool =
          entry.source.catalog_pool_uuid.empty() ? nullptr : &entry.source.catalog_pool_uuid;
      std::string why;
      if (!get_catalog(src_id, entry.source.vm_uuid, entry.options.restore_timepoint, pool, bset,
                       &why, original ? &chain : nullptr)) {
        ACE_ERROR((LM_ERROR, "Failed to get catalog of VM %s, skipping restore.\n",
                   vm_label(entry.source.vm_name, entry.source.vm_uuid).c_str()));
        skip(AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_GET_CATALOG, target_name, why);
        continue;
      }
    }
    p.bset_uuid_ = bset.uuid;
    if (!original) {
      // A VM that a killed restore of this VM made and never finished is never deleted here (it
      // may be in use): while it stands under the name the new VM would get, none is made.
      const std::string& source = entry.source.vm_uuid;
      Left_Run_Cleaner cleaner{param, vcenter_, source, Left_Run_Cleaner::Scope::created_vms,
                               [this] { return is_canceled(); }};
      // An earlier run of this same job is another run: only the record this run holds is its own.
      const auto own = journals.find(source);
      const std::vector<Left_Run_Cleaner::Left_VM> in_way = cleaner.settle_for_new_vm(
          new_vm_name(entry, bset), own == journals.end() ? nullptr : own->second.get(), timeout);
      if (!in_way.empty()) {
        const std::string why = left_vm_reason(in_way.front());
        ACE_ERROR((LM_ERROR, "Failed to restore VM %s: %s\n",
                   vm_label(entry.source.vm_name, entry.source.vm_uuid).c_str(), why.c_str()));
        skip(AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_CREATE_VM, target_name, why);
        continue;
      }
      std::unique_ptr<Run_Journal>& journal = journals[source];
      if (!journal) {
        journal.reset(new (std::nothrow) Run_Journal);
        if (!journal ||
            !journal->open(source, def_.id(), vrm_identity(vrm_info_), cleaner.vrm_sites())) {
          ACE_ERROR((LM_ERROR, "Failed to record the restore of VM %s, skipping restore.\n",
                     vm_label(entry.source.vm_name, entry.source.vm_uuid).c_str()));
          // A record must name its VRM by the VRM's sites; without them nothing is made.
          const std::string why =
              cleaner.vrm_sites().empty()
                  ? "the sites of VRM do not read, so the run record of the restore cannot name "
                    "its VRM"
                  : record_failure(journal.get());
          journals.erase(source);
          skip(AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_CREATE_VM, target_name, why);
          continue;
        }
      }
      std::string& vm_uri = p.restore_target_vm_.vm_uri;
      vm_journal_ = journal.get();
      std::string not_made;
      const bool made = create_vm(entry, bset, p.reserve_mac_, vm_uri, timeout, not_made);
      vm_journal_ = nullptr;
      if (!vm_uri.empty())
        created.push_back({vm_uri, 0, journal.get(), target_name});
      if (!made) {
        ACE_ERROR((LM_ERROR, "Failed to create VM[%s], skipping restore.\n",
                   entry.options.restore_vm_name.c_str()));
        skip(AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_CREATE_VM, target_name, not_made);
        continue;
      }
      ACE_DEBUG((LM_DEBUG, "Created VM[%s] succeeded.\n", entry.options.restore_vm_name.c_str()));
      p.restore_target_vm_.original_restore = false;
    }

    FusionCompute_VM vm;
    if (!vcenter_.get_vm(p.restore_target_vm_.vm_uri, vm)) {
      ACE_ERROR((LM_ERROR, "Failed to load VM[%s] (%s), skipping restore.\n", target_name.c_str(),
                 p.restore_target_vm_.vm_uri.c_str()));
      skip(AGENT_FUSIONCOMPUTE_CODE_FAILED_TO_LOAD_VM, target_name,
           "no VM loads from " + p.restore_target_vm_.vm_uri);
      continue;
    }
    Overwritten_VM overwritten;
    Written_Disks writes;
    if (original) {
      std::string why;
      const int failure = prepare_original(vm, p, chain, snap_mgr, timeout, claimed, writes, why);
      // A cancel is no failure of the entry: a canceled job alerts only a restore that wrote.
      if (failure == CANCELED || (failure != 0 && is_canceled())) {
        ACE_DEBUG((LM_INFO, "The restore job is canceled; VM %s is not restored.\n",
                   vm_label(vm).c_str()));
        return false;
      }
      if (failure != 0) {
        skip(failure, vm.name(), why);
        continue;
      }
      const std::shared_ptr<VM_Snapshot> snap = vm.snapshot().lock();
      if (!p.rollback_snap_uri_.empty() && snap != nullptr)
        overwritten = {snap->name, p.rollback_snap_uri_};
    }
    if (!reporter.add_vm(vm.uuid(), vm.name(), VM_Job_Progress::STATE_PENDING)) {
      ACE_ERROR((LM_ERROR, "Failed to add VM %s to reporter of progress.\n", vm_label(vm).c_str()));
      skip(AGENT_FUSIONCOMPUTE_CODE_OVERWRITE_RECOVERY_FAILED, vm.name());
      continue;
    }
    const std::time_t now = std::time(nullptr);
    histories_.update(entry.source.vm_uuid, [&](VM_History& h) {
      h.host = vm.host_name().empty() ? vm.location_name() : vm.host_name();
      h.uri = vm.uri();
      h.vm_name = vm.name();
      h.start_time = now;
    });

    p.restore_target_vm_.vm_uri = vm.uri();
    p.restore_target_vm_.vm_name = vm.name();
    p.restore_target_vm_.location_urn = vm.location_urn();
    // Carries the VRM password and the access key: it goes to the servant over its private
    // channel only and is never logged.
    json_spirit::Object task;
    p >> task;
    int task_id = 0;
    if (!scheduler.enqueue_task(task, vrm_info_.host, 0, "restore_vm_" + entry.source.vm_name,
                                &task_id)) {
      ACE_ERROR((LM_ERROR, "Failed to enqueue restore servant task of VM %s.\n",
                 vm_label(vm).c_str()));
      skip(AGENT_FUSIONCOMPUTE_CODE_OVERWRITE_RECOVERY_FAILED, vm.name());
      continue;
    }
    vms_.push_back(vm);
    tasks_.add(task_id, entry.source.vm_uuid);
    target_by_task_[task_id] = vm_label(vm);
    for (const auto& d : writes)
      claimed.emplace(d.first, Claim{vm.uuid(), vm.name()});
    if (!original) {
      created.back().task_id = task_id;
      created_by_task_[task_id] = {created.back().uri, created.back().journal, target_name};
    } else {
      overwritten_by_task_[task_id] = std::move(overwritten);
    }
  }

  if (vms_.empty()) {
    ACE_ERROR((LM_ERROR, "The list of VM to be restored is empty.\n"));
    return false;
  }
  if (!reporter.activate(def_.id())) {
    ACE_ERROR((LM_ERROR, "Failed to activate reporter, def_id: %s.\n", def_.id().c_str()));
    return false;
  }
  // The wait loop below ends as soon as the last servant has ended, not at its next time-out.
  Job& job = job_;
  scheduler.set_finished_callback([&job] { job.state_event().signal(); });
  const std::shared_ptr<ACE_Log_Msg_Callback> log_cb = job_.log_msg_callback();
  if (!scheduler.activate(
          vms_per_host,
          [log_cb](Servant& servant, const json_spirit::Object& params) {
            return restore_servant_startup(servant, params, log_cb);
          },
          [this](JSON_RPC_Object_var resp) { return handle_vm_result(resp); })) {
    ACE_ERROR((LM_ERROR, "Failed to activate scheduler.\n"));
    return false;
  }

  while (scheduler.is_running() && !is_canceled()) {
    reporter.push_update();
    const ACE_Time_Value wait(1);  // a cancel is seen within a second
    job_.state_event().wait(&wait, 0);
  }
  scheduler.wait();
  reporter.flush();

  return finish(job_, act_, "restore", static_cast<int>(vms_.size()));
}

bool Restore_Executor::restore_servant_startup(Servant& servant, const json_spirit::Object& params,
                                               std::shared_ptr<ACE_Log_Msg_Callback> log_cb)
{
  const json_spirit::Object* const target_vm =
      json_spirit::object_get_object(params, "restore_target_vm");
  QORV_CHECK_NULL(target_vm, false);
  const json_spirit::String_type* const vm_name = json_spirit::object_get_str(*target_vm, "vm_name");
  QORV_CHECK_NULL(vm_name, false);
  return init_servant(servant, *vm_name, std::move(log_cb));
}

} // namespace fusioncompute
