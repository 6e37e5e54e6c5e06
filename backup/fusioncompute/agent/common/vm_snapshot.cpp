/*
 * Turns VRM's JSON for a VM snapshot into the snapshot records. VM_Snapshot::load reads the VM's
 * own keys, then builds one Vol_Snapshot per element of "volsnapshots" through Vol_Snapshot::load.
 * find then looks up a volume's entry by its URI.
 */
#include "backup/fusioncompute/agent/common/vm_snapshot.h"

#include "backup/json_spirit/json_extract.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <new>

namespace fusioncompute {

bool Vol_Snapshot::load(const json_spirit::Value& obj)
{
  try {
    // The third argument marks a key as required: chgID through datastoreUrn must be present,
    // while the last three may be absent.
    json_spirit::extract_or_throw(obj.get_obj())
        ("chgID", chg_id, true)
        ("snapUuid", uuid, true)
        ("volumeUri", vol_uri, true)
        ("storageType", storage_type, true)
        ("datastoreUrn", datastore_urn, true)
        ("volCBTCreateTime", vol_cbt_create_time, false)
        ("snapNameOnDev", snap_name_on_dev, false)
        ("snapshotInner", snapshot_inner, false);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load the information of FusionCompute volume's snapshot: %s\n",
               e.what()));
    return false;
  }
  return true;
}

bool VM_Snapshot::load(const json_spirit::Value& obj)
{
  const json_spirit::Array* vols = nullptr;
  try {
    json_spirit::extract_or_throw(obj.get_obj())
        ("uri", uri, true)
        ("urn", urn, true)
        ("name", name, true)
        ("type", type, true)
        ("status", status, true)
        ("coreNum", json_spirit::checked(core_num, 0, INT32_MAX), true)
        ("memorySize", json_spirit::checked(memory_size, 0, INT32_MAX), true)
        ("volsnapshots", vols, true);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load the information of FusionCompute VM snapshot: %s\n",
               e.what()));
    return false;
  }

  // Cleared only after every VM key has read, so a bad VM object leaves the old list as it was. A
  // volume that fails midway leaves the entries loaded before it.
  vol_snapshots.clear();
  // vols is dereferenced only here, after "volsnapshots", a required key, was extracted into it.
  vol_snapshots.reserve(vols->size());
  for (const json_spirit::Value& v : *vols) {
    Vol_Snapshot_var vs(new (std::nothrow) Vol_Snapshot());
    if (!vs) {
      // Nothing is logged on this path, so errno is what tells the caller that allocation failed.
      errno = ENOMEM;
      return false;
    }
    if (!vs->load(v))
      return false;
    vol_snapshots.push_back(std::move(vs));
  }
  return true;
}

Vol_Snapshot_var VM_Snapshot::find(const std::string& vol_uri) const
{
  // Null entries are skipped. With duplicate URIs the first match wins, and no match gives an
  // empty pointer.
  for (const Vol_Snapshot_var& vs : vol_snapshots)
    if (vs && vs->vol_uri == vol_uri)
      return vs;
  return Vol_Snapshot_var();
}

} // namespace fusioncompute
