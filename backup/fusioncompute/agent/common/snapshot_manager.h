#pragma once
// Makes, removes, probes and rolls back VM snapshots over a VRM session that the VCenter facade
// owns (held weakly: once the facade's session is gone every call fails).
//
//   create:  name it -> request -> wait for the task -> load the snapshot -> bind it to the VM
//                 \____ on a failed wait or load: delete the new snapshot (clean-up tail) ___/
//   del:     request, repeated with back-off while VRM answers "busy" -> wait for the task
//
// Every wait stops when the cancel test answers true. Used by one thread at a time.
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"
#include "backup/fusioncompute/agent/common/vm_snapshot.h"
#include "backup/fusioncompute/agent/common/vrm.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace fusioncompute {

// "<vm name>-varnel-<local time as %Y%m%d_%H%M%S>-<type>".
std::string snapshot_name(const std::string& vm_name, time_t when, const std::string& type);
// A name snapshot_name() gives with the backup type: "<vm name>-varnel-YYYYmmdd_HHMMSS-CBTbackup"
// (the VM may have been renamed since, so any VM name passes).
bool is_backup_snapshot_name(const std::string& name);

class Snapshot_Manager {
public:
  enum { DEFAULT_DEL_SNAPSHOT_RETRY_TIMEOUT = 3600 };  // seconds

  // The snapshot type when none is given.
  static const char* const DEFAULT_SNAPSHOT_TYPE;

  Snapshot_Manager(std::weak_ptr<Vrm> vrm, Vrm::Cancel_Callback cb);

  // Called before VRM is asked for a snapshot; false: none is asked for (create fails).
  void on_making(std::function<bool()> cb) { on_making_ = std::move(cb); }
  // Called with a new snapshot's URI as soon as VRM names it, before its task is waited for,
  // so that a run can record it before a kill could lose it. False (it could not be recorded):
  // the snapshot is deleted again and create fails.
  void on_named(std::function<bool(const std::string& uri)> cb) { on_named_ = std::move(cb); }

  // Snapshots the VM (never a template), waits up to timeout seconds, loads the snapshot and
  // binds it to the VM. type null or empty: DEFAULT_SNAPSHOT_TYPE. On failure after VRM accepted
  // the request, the new snapshot is deleted again and the VM record is left as it was.
  bool create(FusionCompute_VM& vm, time_t timeout, const char* type);
  // Deletes the snapshot, repeating the request with back-off (1 s doubling up to 120 s) while
  // VRM answers "busy", for at most timeout seconds of pauses, then waits for the task. A
  // snapshot that is gone or whose deletion VRM forbids counts as done.
  bool del(const VM_Snapshot& snap, uint32_t timeout);
  // forbidden, when given, tells whether the answer was that VRM forbids the deletion.
  bool del(const std::string& uri, uint32_t timeout, bool* forbidden = nullptr);
  // Reverts the snapshot's VM to it and waits for the task.
  bool restore_vm(const std::string& uri, time_t timeout);
  // VRM returns a loadable snapshot at uri.
  bool exist(const std::string& uri);
  bool query(const std::string& uri, VM_Snapshot& snap);
  // Vrm::look_snapshot at uri: a snapshot that is gone is no error. why, when given, receives
  // the reason of a failed look.
  Vrm::Snapshot_Look look(const std::string& uri, VM_Snapshot& snap, std::string* why = nullptr);

private:
  bool cancelled_i() const { return cancel_cb_ && cancel_cb_(); }

  std::weak_ptr<Vrm> vrm_;
  Vrm::Cancel_Callback cancel_cb_;
  std::function<bool()> on_making_;
  std::function<bool(const std::string&)> on_named_;
};

} // namespace fusioncompute
