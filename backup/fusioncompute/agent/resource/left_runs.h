#pragma once
// Settles what runs that did not end recorded in their journals and did not clean up:
//
//   the VM's committed sets (read once) -> per journal of this VRM (others are left alone):
//     resource:   released
//     image:      its set was committed -> kept; a committed set names its path -> left alone
//                 (that set's); else removed only when its header names the run's set (gone
//                 already: settled; another set's: left alone; does not read: kept); then the
//                 temporary files its writer left beside it (see settle_image_leftovers_i) and
//                 the image's folder and those above it while empty, never the definition's
//     snapshot:   a set names it -> handed on (the sweep decides); else deleted while it is
//                 still a backup snapshot of this system
//     VM request: the one VM of its name proven its own (vm_request.h) -> recorded as a created
//                 VM; none proven -> the record goes (VRM lists a VM as soon as it takes the
//                 request); the VMs of the name cannot be read -> kept
//     created VM: never deleted. Not found -> what killed runs made on it is released, then the
//                 record goes (kept while a record on it does not read); restored to its end,
//                 or renamed by the user -> the user's, the record goes; its look or its
//                 "restored" mark does not read -> kept, in the way of its name; else a
//                 half-made VM: a restore releases what killed runs made on it and is kept from
//                 making a second VM of its name, a backup names it in a warning
//   -> the journal closed: gone when nothing is left, else kept for the next run
//
// Only an answer that a thing does not exist drops its entry without removing it; any other
// failure keeps the entry, logs why, and the next run tries again. Callers hold the VM's lock (a
// servant), or touch only the created VMs (a restore job), so nothing that a live run uses goes.
#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/run_journal.h"
#include "backup/fusioncompute/agent/common/vm_base_param.h"

#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fusioncompute {

class Left_Run_Cleaner {
public:
  enum class Scope {
    run_things,   // a servant: snapshots, resources, images; created VMs are only named
    created_vms,  // a restore job: the VMs restores made, nothing else
  };
  enum class Outcome {
    settled,  // removed, found gone, handed on, or the user's: the entry is done
    kept,     // stays: not ours to remove, a half-made VM, or not known now (logged)
    failed,   // could not be removed now: the entry stays for the next run
  };
  // A VM that a restore which did not end made, that still stands under the name a new VM is
  // to get (or cannot be looked up): no second VM of that name is made.
  struct Left_VM {
    std::string name;
    std::string uri;     // empty when VRM never named it
    std::string job_id;  // the job whose run made it
    std::string why;     // set when it could not be looked up
    bool ended = false;  // that run ended and could not delete it (else it was killed)
    std::string held_by;  // set when a record of job_id that may name it stayed held by this job
    bool found_later = false;  // that run never learnt of it (VRM's answer to its request was lost)
    // Set when the VM's run records could not all be read: why. Any of them may name a VM of
    // that name (job_id is empty then).
    std::string unread{};
  };

  // vcenter: logged in. cancelled: ends the waits of deletions (may be empty). The journals of
  // runs through another VRM than vcenter's are left alone (see same_vrm); those that cannot be
  // told now are kept.
  Left_Run_Cleaner(const VM_Base_Param& param, FusionCompute_VCenter& vcenter,
                   std::string vm_uuid, Scope scope, std::function<bool()> cancelled);

  // Settles every outstanding entry it may and closes the journal. Returns how many stay that
  // are a failure to clean up (half-made VMs are none).
  std::size_t settle(Run_Journal& journal);
  // The same for this run's own record, still open, at the run's end: the log names what it
  // recorded as this run's, not as a run that did not end.
  std::size_t settle_own(Run_Journal& journal);
  // Settles the journals of the VM's runs that are over. Returns as settle(). `unread` (may be
  // null) gets why when some of the VM's records could not be read (empty when all read): what
  // they list is not known, so it may still stand.
  std::size_t settle_left_runs(std::string* unread = nullptr);
  // A restore about to make a VM named `new_name` for the backed-up VM: settles the journals of
  // the VM's runs that are over and answers the VMs they made that stand in the way. Each round
  // decides from one look at the records (Run_Journal::look): a record that another run holds
  // (a backup settling it, a restore making a VM) and that may name a VM of that name (or
  // cannot tell: an older record, one that does not read) is waited for within `wait` seconds
  // (a cancel ends the wait at once), then looked at again; one still held stands in the way
  // too. A held record of another VRM (see same_vrm) is not waited for; one whose VRM is in
  // doubt is. Records the look cannot read (the runs folder, a record that cannot be opened or
  // read) stand in the way at once, as one `unread` entry. `own` (may be null) is this run's
  // own record; an earlier run of the same job is another run.
  std::vector<Left_VM> settle_for_new_vm(const std::string& new_name, const Run_Journal* own,
                                         time_t wait);

  // The sites of vcenter's VRM (read_vrm_sites), read once; empty (logged) when they do not
  // read. What a run that records through this VRM names it by.
  const std::string& vrm_sites();

  // The extra recorded with a created VM.
  static std::string created_vm_extra(const std::string& uuid, const std::string& name);

private:
  const VM_Base_Param& param;
  FusionCompute_VCenter& vcenter;
  const std::string vm_uuid;
  const Scope scope;
  const std::function<bool()> cancelled;
  const std::string vrm_id;

  bool load_sets_i();
  Outcome settle_entry_i(Run_Journal& journal, const Run_Journal::Entry& e);
  Outcome settle_snapshot_i(const Run_Journal& journal, const Run_Journal::Entry& e);
  Outcome settle_image_i(const Run_Journal::Entry& e);
  // What the writer of a recorded image of a set that was never committed may have left beside
  // it: its temporary files (a pool without O_TMPFILE, or killed before its rename) and the
  // folders it made. A temporary file of the image's name goes when its header names the run's
  // set; one cut before its header is whole (its bytes the start of such a header) goes by its
  // name and place alone, unless a committed set has pieces in that folder (then the place is
  // not the run's only). Then the image's folder goes when it is empty, and each folder above
  // it while that is empty (the VM's, the run's), never the definition's: the walk suits both
  // layouts of places, with and without the VM's folder.
  Outcome settle_image_leftovers_i(const Run_Journal::Entry& e);
  Outcome settle_request_i(Run_Journal& journal, const Run_Journal::Entry& e);
  Outcome settle_created_vm_i(const Run_Journal& journal, const Run_Journal::Entry& e);
  // Releases what killed runs recorded on the VM of that uuid (a VM a restore made); false
  // (logged, naming `what`) when some of it stays, or when some of its records do not read (they
  // may list what stays).
  bool release_on_vm_i(const std::string& uuid, const std::string& what);
  // A half-made VM (or one not known now) under the name in the way.
  void stands_in_way_i(const Run_Journal& journal, const std::string& name,
                       const std::string& uri, const std::string& why, bool found_later);
  // The job that holds a record another run holds: the VM lock's holder, else its own run's.
  std::string holder_of_record_i(const Run_Journal::Held& held) const;
  // Whether a record another run holds is another VRM's (told as settle tells a taken one).
  bool held_of_other_vrm_i(const Run_Journal::Held& held);
  // Settles the records one look took.
  std::size_t settle_taken_i(std::vector<std::unique_ptr<Run_Journal>>& taken);
  // Who made a thing a record lists, as the log says it: this run (its own record), else the
  // record's "end" line tells a run that ended from a killed one, and a thing written after it
  // was found by a later run.
  std::string made_by(const Run_Journal& journal, const Run_Journal::Entry& e, const char* what) const;

  const Run_Journal* own_ = nullptr;  // the record settle_own settles

  bool sites_read_ = false;
  std::string vrm_sites_;
  bool sets_loaded_ = false;
  std::vector<std::string> set_snapshot_uris_;
  std::vector<std::string> set_uuids_;
  std::vector<FusionCompute_Backup_Set> sets_;  // their pieces: what no clean-up may remove
  std::string new_name_;  // settle_for_new_vm's name while it runs
  std::vector<Left_VM> in_way_;
};

} // namespace fusioncompute
