#pragma once
// Removes what a run recorded in its journal and did not clean up:
//
//   the VM's committed sets (read once) -> per outstanding entry:
//     snapshot:   a set names it -> handed on (the sweep decides); else deleted
//     resource:   released
//     image:      its set was committed -> kept; else removed from the pool
//     created VM: only by a restore job (Scope::created_vms): deleted when it is still the VM
//                 that was made (uuid and name as recorded) and still stopped; a servant only
//                 names it in a warning
//   -> the journal closed: gone when nothing is left, else kept for the next run
//
// Only an answer that a thing does not exist drops its entry without removing it; any other
// failure keeps the entry, logs why, and the next run tries again. Callers hold the VM's lock (a
// servant), or touch only the created VMs (a restore job), so nothing that a live run uses goes.
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/run_journal.h"
#include "backup/fusioncompute/agent/common/vm_base_param.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fusioncompute {

class Left_Run_Cleaner {
public:
  enum class Scope {
    run_things,   // a servant: snapshots, resources, images; created VMs are only named
    created_vms,  // a restore job: the VMs it created, nothing else
  };
  enum class Outcome {
    settled,  // removed, found gone, or handed on: the entry is done
    kept,     // no longer what was made (or not ours to remove): the entry stays, logged
    failed,   // could not be removed now: the entry stays for the next run
  };

  // vcenter: logged in. cancelled: ends the waits of deletions (may be empty).
  Left_Run_Cleaner(const VM_Base_Param& param, FusionCompute_VCenter& vcenter,
                   std::string vm_uuid, Scope scope, std::function<bool()> cancelled)
    : param(param), vcenter(vcenter), vm_uuid(std::move(vm_uuid)), scope(scope),
      cancelled(std::move(cancelled))
  {
  }

  // Settles every outstanding entry it may and closes the journal. Returns how many stay.
  std::size_t settle(Run_Journal& journal);
  // Settles the journals of the VM's runs that are over. Returns how many entries stay.
  std::size_t settle_left_runs();
  // Created VMs whose removal failed in the calls so far (not those kept as no longer ours): a
  // restore must not make another VM of that name meanwhile.
  std::size_t vms_not_removed() const { return vms_not_removed_; }

  // Deletes the VM at `uri` that a restore made, recorded with `extra` ("<uuid>|<name>"; the
  // uuid may be empty when the run ended before VRM finished the VM), after checking that it
  // is still that VM and still stopped. A deletion VRM refuses is tried again with pauses,
  // within the job's waiting budget; a cancel ends the pauses, never a deletion under way.
  Outcome remove_created_vm(const std::string& uri, const std::string& extra);

  // The extra recorded with a created VM.
  static std::string created_vm_extra(const std::string& uuid, const std::string& name);

private:
  const VM_Base_Param& param;
  FusionCompute_VCenter& vcenter;
  const std::string vm_uuid;
  const Scope scope;
  const std::function<bool()> cancelled;

  bool load_sets_i();
  Outcome settle_entry_i(const Run_Journal::Entry& e);
  Outcome settle_snapshot_i(const Run_Journal::Entry& e);
  Outcome settle_image_i(const Run_Journal::Entry& e);
  // Sleeps `seconds`, a second at a time; false when cancelled meanwhile.
  bool pause_i(unsigned int seconds) const;

  bool sets_loaded_ = false;
  std::vector<std::string> set_snapshot_uris_;
  std::vector<std::string> set_uuids_;
  std::size_t vms_not_removed_ = 0;
};

} // namespace fusioncompute
