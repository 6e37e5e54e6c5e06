#pragma once
// What every disk and chunk task of one VM job shares: the VM record, the host's storage rows,
// the mapped job activity (for the cancel test), the VRM facade and snapshot manager, the mapped
// per-VM progress record, the stop flag and the alert sender. Base of VM_Backup (and later
// VM_Restore).
//
// The progress record lives in a file that the job's process reads while the servant's disk and
// chunk workers write it, so its counters change only through atomic read-modify-write.
#include "backup/fusioncompute/agent/common/alerter.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "backup/fusioncompute/agent/common/vm_progress_info.h"
#include "backup/fusioncompute/fusioncompute_storage_base.h"
#include "backup/qorv/mem_map_handle.h"
#include "platform/job/job_activity.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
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

  FusionCompute_VM& vm() { return vm_; }
  const FusionCompute_VM& vm() const { return vm_; }
  Alerter& alerter() { return alerter_; }
  FusionCompute_VCenter& vcenter() { return vcenter_; }
  Snapshot_Manager* snapshot_mgr() const { return snapshot_mgr_.get(); }

  void storage_map(Storage_Base_Map&& map) { stor_map_ = std::move(map); }
  // The storage row of a datastore URN; null for an empty or unknown URN.
  const FusionCompute_Storage_Base* get_storage(const std::string& urn) const;

protected:
  time_t start_time_ = 0;
  std::atomic<bool> stop_flag_{false};
  Alerter alerter_;
  FusionCompute_VM vm_;
  Storage_Base_Map stor_map_;
  Job_Activity_Handle job_act_;
  FusionCompute_VCenter vcenter_;
  Snapshot_Manager_ptr snapshot_mgr_;
  VM_Progress_Info_Handle progress_;
};

} // namespace fusioncompute
