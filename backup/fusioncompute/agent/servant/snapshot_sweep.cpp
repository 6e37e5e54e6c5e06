/*
 * Deletes the backup snapshots of a VM that no backup set can use as a base any more.
 * sweep_backup_snapshots first builds a keep set from the run's own snapshot and the base sets of
 * every source resource found in the VM's catalog. It then walks the VM's sets, looks up each
 * remaining snapshot through the Snapshot_Manager, and deletes it only when is_own_backup_snapshot
 * accepts it. Any catalog query that fails ends the sweep before the first deletion.
 */
#include "backup/fusioncompute/agent/servant/snapshot_sweep.h"

#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/servant/servant_catalog.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace fusioncompute {

namespace {

// The sets whose snapshot a run may have kept: one that read a DSWare or FusionOne disk.
bool may_have_kept_snapshot(const FusionCompute_Backup_Set& s)
{
  // A volume with block size 0 is only listed by the set and holds none of its data, so it cannot
  // have kept a snapshot.
  return std::any_of(s.volumes.begin(), s.volumes.end(), [](const FusionCompute_Backup_Set::Volume& v) {
    return v.block_size != 0 && (v.storage_type == "DSWARE" || v.is_fusionone_storage());
  });
}

} // namespace

bool is_own_backup_snapshot(const FusionCompute_VM& vm, const VM_Snapshot& snap)
{
  // The snapshot URI must start with "<vm uri>/snapshots/" and have more after it. An empty VM URI
  // is refused, since the prefix would then be just "/snapshots/" and would match other VMs'
  // snapshots.
  const std::string below = vm.uri() + "/snapshots/";
  return !vm.uri().empty() && snap.uri.compare(0, below.size(), below) == 0 &&
         snap.uri.size() > below.size() && snap.type == Snapshot_Manager::DEFAULT_SNAPSHOT_TYPE &&
         is_backup_snapshot_name(snap.name);
}

bool sweep_backup_snapshots(const VM_Base_Param& param, const FusionCompute_VM& vm,
                            Snapshot_Manager& mgr, const std::string& keep_urn, time_t timeout)
{
  std::vector<FusionCompute_Backup_Set> sets;
  json_spirit::Object all;
  all["vm_uuid"] = vm.uuid();
  if (!get_catalogs(param, "catalogs", all, sets)) {
    ACE_ERROR((LM_ERROR, "Failed to read the backup sets of VM %s(%s): no snapshot is swept.\n",
               vm.name().c_str(), vm.uuid().c_str()));
    return false;
  }
  // The bases the next backups of every source resource would take, whatever their type.
  std::set<std::string> keep;
  if (!keep_urn.empty())
    keep.insert(keep_urn);
  // Each distinct source resource is queried once, even when many sets share it.
  std::set<std::string> resources;
  for (const FusionCompute_Backup_Set& s : sets)
    resources.insert(s.resource_uuid);
  for (const std::string& r : resources) {
    for (const char* type : {"incremental", "cumulative"}) {
      json_spirit::Object q;
      q["vm_uuid"] = vm.uuid();
      q["resource_uuid"] = r;
      q["type"] = type;
      std::vector<FusionCompute_Backup_Set> bases;
      // One failed base query aborts the whole sweep: while any base is unknown, any snapshot
      // might be one that a next backup needs.
      if (!get_catalogs(param, "catalogs2", q, bases)) {
        ACE_ERROR((LM_ERROR, "Failed to find the base sets of VM %s(%s): no snapshot is swept.\n",
                   vm.name().c_str(), vm.uuid().c_str()));
        return false;
      }
      for (const FusionCompute_Backup_Set& b : bases)
        if (!b.snapshot_urn.empty())
          keep.insert(b.snapshot_urn);
    }
  }

  bool ok = true;
  std::set<std::string> seen;
  // The seen set is filled last, so a URN is marked only after every other check has passed. Sets
  // that share one snapshot cause a single look and at most one deletion.
  for (const FusionCompute_Backup_Set& s : sets) {
    if (s.snapshot_urn.empty() || keep.count(s.snapshot_urn) != 0 || !may_have_kept_snapshot(s) ||
        !seen.insert(s.snapshot_urn).second)
      continue;
    std::string uri;
    // A URN that does not convert to a URI is skipped without a log.
    if (!urn_to_uri(s.snapshot_urn, uri))
      continue;
    VM_Snapshot snap;
    std::string why;
    switch (mgr.look(uri, snap, &why)) {
    case Vrm::Snapshot_Look::FOUND:
      break;
    case Vrm::Snapshot_Look::NOT_FOUND:
      // An earlier backup deleted it: what the sweep is for, no error.
      ACE_DEBUG((LM_INFO, "The snapshot %s that backup set %s of VM %s(%s) names is gone already.\n",
                 uri.c_str(), s.uuid.c_str(), vm.name().c_str(), vm.uuid().c_str()));
      continue;
    case Vrm::Snapshot_Look::FAILED:
      ACE_ERROR((LM_WARNING,
                 "The snapshot %s that backup set %s of VM %s(%s) names could not be looked up (%s); it is kept, and the next backup looks again.\n",
                 uri.c_str(), s.uuid.c_str(), vm.name().c_str(), vm.uuid().c_str(), why.c_str()));
      continue;
    }
    if (!is_own_backup_snapshot(vm, snap)) {
      ACE_DEBUG((LM_WARNING,
                 "The snapshot %s(%s) of type '%s' that backup set %s names is not a backup snapshot of VM %s(%s); it is left alone.\n",
                 snap.name.c_str(), uri.c_str(), snap.type.c_str(), s.uuid.c_str(),
                 vm.name().c_str(), vm.uuid().c_str()));
      continue;
    }
    ACE_DEBUG((LM_INFO, "Delete the snapshot %s(%s) of VM %s(%s): no backup can use it as a base any more.\n",
               snap.name.c_str(), uri.c_str(), vm.name().c_str(), vm.uuid().c_str()));
    if (!mgr.del(uri, static_cast<uint32_t>(timeout))) {
      ACE_ERROR((LM_ERROR,
                 "Failed to delete the snapshot %s(%s) of VM %s(%s) that no backup can use; the next backup tries again.\n",
                 snap.name.c_str(), uri.c_str(), vm.name().c_str(), vm.uuid().c_str()));
      // A failed deletion makes the result false, but the loop goes on with the remaining sets.
      ok = false;
    }
  }
  return ok;
}

} // namespace fusioncompute
