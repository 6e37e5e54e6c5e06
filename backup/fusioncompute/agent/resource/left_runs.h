#pragma once
// Removes what a run recorded in its journal and did not clean up:
//
//   the VM's committed sets (read once) -> per outstanding entry:
//     snapshot:   a set names it -> handed on (the sweep decides); else deleted
//     resource:   released
//     image:      its set was committed -> kept; else removed from the pool
//     created VM: deleted (only where the caller allows it)
//   -> the journal closed: gone when nothing is left, else kept for the next run
//
// A step that fails leaves its entry for the next run. Callers hold the VM's lock (a servant),
// or touch only the created VMs (a restore job), so nothing that a live run uses goes.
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
  // vcenter: logged in. created_vms_only: a restore job, whose business is only the VMs it
  // created. cancelled: ends the waits of deletions (may be empty).
  Left_Run_Cleaner(const VM_Base_Param& param, FusionCompute_VCenter& vcenter,
                   std::string vm_uuid, bool created_vms_only, std::function<bool()> cancelled)
    : param(param), vcenter(vcenter), vm_uuid(std::move(vm_uuid)),
      created_vms_only(created_vms_only), cancelled(std::move(cancelled))
  {
  }

  // Settles every outstanding entry it may and closes the journal. Returns how many stay.
  std::size_t settle(Run_Journal& journal);
  // Settles the journals of the VM's runs that are over. Returns how many entries stay.
  std::size_t settle_left_runs();

private:
  const VM_Base_Param& param;
  FusionCompute_VCenter& vcenter;
  const std::string vm_uuid;
  const bool created_vms_only;
  const std::function<bool()> cancelled;

  bool load_sets_i();
  bool settle_entry_i(const Run_Journal::Entry& e);

  bool sets_loaded_ = false;
  std::vector<std::string> set_snapshot_uris_;
  std::vector<std::string> set_uuids_;
};

} // namespace fusioncompute
