/*
 * Implements what VM_Base shares with its disk and chunk tasks: the run journal, the VM lock, the
 * cancel test and the mapped progress record. start_journal first settles what earlier runs left,
 * then opens this run's journal and hooks the snapshot manager to it; settle_journal later cleans
 * up what that open journal recorded. The progress record goes start_progress, arm_countdown, one
 * countdown per finished disk, then close_progress; end_progress drops a latch still counting and
 * closes a record that was set running. Workers write the counters at the same time, so they
 * change only through atomic adds and subtracts.
 */
#include "backup/fusioncompute/agent/servant/vm_base.h"

#include "backup/fusioncompute/agent/resource/left_runs.h"

#include "backup/qorv/check_macros.h"

#include <ace/Log_Msg.h>

#include <utility>

namespace fusioncompute {

// Only the alerter is built from the connection details; every other member is default-built or
// takes its in-class initializer.
VM_Base::VM_Base(const std::string& host, std::uint16_t port, bool ssl,
                 const std::string& access_key)
  : alerter_(host, port, ssl, access_key)
{
}

VM_Base::~VM_Base() = default;

bool VM_Base::start_journal(const VM_Base_Param& param)
{
  // The stop callback lets the settling of earlier runs be cut short once the job stops. Whatever
  // it leaves is only logged: the run goes on, and a later run tries again.
  Left_Run_Cleaner cleaner{param, vcenter_, vm_.uuid(), Left_Run_Cleaner::Scope::run_things,
                           [this] { return is_stopped(); }};
  if (const std::size_t left = cleaner.settle_left_runs())
    ACE_ERROR((LM_ERROR, "%d things that earlier runs of VM %s(%s) left could not be cleaned up yet; the next run tries again.\n",
               static_cast<int>(left), vm_.name().c_str(), vm_.uuid().c_str()));
  // The VRM sites the cleaner found go into the new record with the VM, the job definition and
  // this VRM's identity.
  if (!journal_.open(vm_.uuid(), param.def_id_, vrm_identity(param.vrm_info_),
                     cleaner.vrm_sites()))
    return false;
  // Without a snapshot manager nothing is hooked. The hooks are the journal_making and
  // journal_named functions bound to the SNAPSHOT kind.
  if (snapshot_mgr_) {
    snapshot_mgr_->on_making(journal_making(Run_Journal::SNAPSHOT));
    snapshot_mgr_->on_named(journal_named(Run_Journal::SNAPSHOT));
  }
  return true;
}

std::function<bool()> VM_Base::journal_making(const char* kind)
{
  // A closed journal lets the making pass. An open one must note it first, and a false note means
  // nothing is asked of VRM. kind is kept as a pointer, so it must outlive the hook.
  return [this, kind] { return !journal_.is_open() || journal_.note_making(kind, vm_.uri()); };
}

std::function<bool(const std::string&)> VM_Base::journal_named(const char* kind)
{
  // A false return tells the caller that the named thing could not be recorded, so it is removed
  // again at once.
  return [this, kind](const std::string& uri) {
    if (!journal_.is_open() || journal_.add(kind, uri))
      return true;
    ACE_ERROR((LM_ERROR, "The %s %s of VM %s(%s) cannot be recorded; it is removed again.\n", kind,
               uri.c_str(), vm_.name().c_str(), vm_.uuid().c_str()));
    return false;
  };
}

void VM_Base::settle_journal(const VM_Base_Param& param)
{
  if (!journal_.is_open())
    return;
  // An empty cancel callback means this final settle is not cut short by is_stopped, unlike the
  // one in start_journal, so a stopped job still cleans up what it made.
  Left_Run_Cleaner cleaner(param, vcenter_, vm_.uuid(), Left_Run_Cleaner::Scope::run_things,
                           Vrm::Cancel_Callback());
  if (const std::size_t left = cleaner.settle_own(journal_))
    ACE_ERROR((LM_ERROR, "%d things this run of VM %s(%s) made could not be cleaned up; the next run tries again.\n",
               static_cast<int>(left), vm_.name().c_str(), vm_.uuid().c_str()));
}

bool VM_Base::lock_vm(const std::string& job_id, time_t timeout)
{
  // The stop callback ends the wait for a lock that another job holds once this job is stopped or
  // canceled.
  return vm_lock_.acquire(vm_.uuid(), job_id, timeout, [this] { return is_stopped(); }, vm_.name());
}

bool VM_Base::is_canceled() const
{
  // An unmapped activity never counts as canceled. The load is relaxed because only the state
  // value is read.
  return job_act_ && job_act_->state.load(std::memory_order_relaxed) == JOB_STATE_CANCELING;
}

bool VM_Base::update_progress(std::uint64_t n)
{
  // The bytes are added even when the job is already stopped. The false return is what tells the
  // caller to stop.
  if (progress_)
    __atomic_fetch_add(&progress_->processed_size, n, __ATOMIC_RELAXED);
  return !is_stopped();
}

void VM_Base::take_back_progress(std::uint64_t n)
{
  // A zero amount is skipped, so an unretried chunk costs no atomic operation.
  if (progress_ && n != 0)
    __atomic_fetch_sub(&progress_->processed_size, n, __ATOMIC_RELAXED);
}

void VM_Base::add_processed_volume()
{
  if (progress_)
    __atomic_fetch_add(&progress_->processed_volume, 1, __ATOMIC_RELAXED);
}

void VM_Base::retry_waits_until(time_t at)
{
  // The time is cut to 32 bits for the record; 0 means that nothing waits.
  if (progress_)
    progress_->store_retry_at(static_cast<std::int32_t>(at));
}

bool VM_Base::countdown()
{
  // Returns false when no latch is armed, for example after end_progress has reset it.
  if (!progress_countdown_)
    return false;
  return progress_countdown_->countdown();
}

void VM_Base::start_progress(std::uint64_t total_size, std::size_t total_volume)
{
  // The totals are written before the release store of RUNNING, so a reader that sees RUNNING with
  // an acquire load also sees the totals. tasks_started_ is set even without a mapped record.
  if (progress_) {
    progress_->total_size = total_size;
    progress_->total_volume = static_cast<std::int32_t>(total_volume);
    progress_->start_time = static_cast<std::int32_t>(start_time_);
    progress_->store_retry_at(0);
    __atomic_store_n(&progress_->state, VM_Job_Progress::STATE_RUNNING, __ATOMIC_RELEASE);
  }
  tasks_started_ = true;
}

void VM_Base::arm_countdown(std::int64_t disks, std::function<bool()> on_last)
{
  // Emplacing replaces any latch that was armed before.
  progress_countdown_.emplace(disks, std::move(on_last), true);
}

void VM_Base::close_progress(bool ok)
{
  // The exchange makes the close happen once. If on_finished closes the record as completed, the
  // later end_progress call to close_progress(false) returns here and the record stays COMPLETED.
  // The flag is set even when no record is mapped.
  if (progress_closed_.exchange(true) || !progress_)
    return;
  progress_->end_time = static_cast<std::int32_t>(::time(nullptr));
  __atomic_store_n(&progress_->state,
                   ok ? VM_Job_Progress::STATE_COMPLETED : VM_Job_Progress::STATE_FAILED,
                   __ATOMIC_RELEASE);
}

void VM_Base::end_progress()
{
  // The latch goes first, so no count that arrives late can run on_last after the answer.
  progress_countdown_.reset();
  if (tasks_started_)
    close_progress(false);
}

const FusionCompute_Storage_Base* VM_Base::get_storage(const std::string& urn) const
{
  // An empty URN returns null before the map lookup.
  QORV_CHECK_EMPTY(urn, nullptr);
  const auto it = stor_map_.find(urn);
  return it == stor_map_.end() ? nullptr : &it->second;
}

} // namespace fusioncompute
