#pragma once
// What every disk and chunk task of one VM job shares: the VM record, the host's storage rows,
// the mapped job activity (for the cancel test), the VRM facade and snapshot manager, the mapped
// per-VM progress record and the run of its disk tasks, the stop flag and the alert sender. Base
// of VM_Backup and VM_Restore.
//
// The progress record lives in a file that the job's process reads while the servant's disk and
// chunk workers write it, so its counters change only through atomic read-modify-write.
#include "backup/fusioncompute/agent/common/alerter.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "backup/fusioncompute/agent/common/run_journal.h"
#include "backup/fusioncompute/agent/common/vm_base_param.h"
#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "backup/fusioncompute/agent/common/vm_progress_info.h"
#include "backup/fusioncompute/fusioncompute_storage_base.h"
#include "backup/qorv/countdown_latch.h"
#include "backup/qorv/mem_map_handle.h"
#include "platform/job/job_activity.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace fusioncompute {

using Job_Activity_Handle = Mem_Map_Handle<Job_Activity, Job_Activity_Path_Conf, 4096>;

class VM_Base {
public:
  using Snapshot_Manager_ptr = std::unique_ptr<Snapshot_Manager>;

  VM_Base(const std::string& host, std::uint16_t port, bool ssl, const std::string& access_key);
  virtual ~VM_Base();
  VM_Base(const VM_Base&) = delete;
  VM_Base& operator=(const VM_Base&) = delete;

  // The job's activity is mapped and its state is CANCELING.
  bool is_canceled() const;
  bool is_stopped() const { return stop_flag_.load(std::memory_order_relaxed) || is_canceled(); }
  void stop() { stop_flag_.store(true, std::memory_order_relaxed); }

  VM_Progress_Info_Handle& progress() { return progress_; }
  // Adds n to processed_size (when the record is mapped); false once the VM is stopped.
  bool update_progress(std::uint64_t n);
  // Takes back n bytes this VM reported before (a retried chunk).
  void take_back_progress(std::uint64_t n);
  // One more disk done.
  void add_processed_volume();
  // Work of the VM waits for a retry until `at` (0: nothing waits); the progress record shows it.
  void retry_waits_until(time_t at);
  // Counts the latch down once for a finished disk; the last one runs the latch's action.
  bool countdown();

  FusionCompute_VM& vm() { return vm_; }
  const FusionCompute_VM& vm() const { return vm_; }
  Alerter& alerter() { return alerter_; }
  FusionCompute_VCenter& vcenter() { return vcenter_; }
  Snapshot_Manager* snapshot_mgr() const { return snapshot_mgr_.get(); }

  // This run's record of what it makes (snapshot, resources, images); open once the VM is locked.
  Run_Journal& journal() { return journal_; }
  // Hooks for what makes a thing of `kind` on VRM: written down before it is asked for (false:
  // the record cannot be written, so nothing is asked for) and as soon as VRM names it (false:
  // it goes again at once). Without an open record (a test's bare VM) they let everything pass.
  std::function<bool()> journal_making(const char* kind);
  std::function<bool(const std::string&)> journal_named(const char* kind);

  void storage_map(Storage_Base_Map&& map) { stor_map_ = std::move(map); }
  // The storage row of a datastore URN; null for an empty or unknown URN.
  const FusionCompute_Storage_Base* get_storage(const std::string& urn) const;

protected:
  // Takes the loaded VM's lock for job `job_id` (waiting up to `timeout` seconds while another
  // job holds it); false when the VM stays busy, the job is stopped or the lock cannot be made.
  bool lock_vm(const std::string& job_id, time_t timeout);
  void unlock_vm() { vm_lock_.release(); }
  // Under the VM's lock: removes what runs of the VM killed outright left, then starts this
  // run's record (the snapshot manager records the snapshots it makes). False when the record
  // cannot be made: nothing is made then.
  bool start_journal(const VM_Base_Param& param);
  // At the end of the run, before the lock goes: whatever this run recorded and did not clean
  // up is cleaned up now; what cannot be stays recorded for the next run.
  void settle_journal(const VM_Base_Param& param);

  // The run of the disk tasks as the progress record shows it: set running with the VM's totals
  // (when mapped), counted down per finished disk by a latch whose last count runs `on_last`,
  // and closed once.
  void start_progress(std::uint64_t total_size, std::size_t total_volume);
  void arm_countdown(std::int64_t disks, std::function<bool()> on_last);
  // Writes the progress record's final state once: 2 completed, 3 failed, with the end time.
  void close_progress(bool ok);
  // The disk scheduler has ended: a latch still counting (disks stopped, refused or never run)
  // is dropped, and a record that was set running is closed as failed before the answer goes
  // out.
  void end_progress();

  time_t start_time_ = 0;
  std::atomic<bool> stop_flag_{false};
  Alerter alerter_;
  FusionCompute_VM vm_;
  Storage_Base_Map stor_map_;
  Job_Activity_Handle job_act_;
  FusionCompute_VCenter vcenter_;
  Snapshot_Manager_ptr snapshot_mgr_;
  VM_Progress_Info_Handle progress_;
  bool tasks_started_ = false;  // the progress record was set running
  std::atomic<bool> progress_closed_{false};
  VM_Lock vm_lock_;  // held for the whole run, released after the clean-up
  Run_Journal journal_;
  // Its action reads the derived job's disks: the derived destructor resets it first.
  std::optional<Countdown_Latch> progress_countdown_;
};

} // namespace fusioncompute
