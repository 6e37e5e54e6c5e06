/*
 * Rebuilds a FusionCompute_Backup_Set from a catalog JSON object. load_backup_set reads the set's
 * scalar keys and takes hold of the four arrays in one extract_or_throw pass, then clears and
 * refills volumes, network adapters, storages and pieces element by element. Each element passes
 * through element_object_i, which throws unless it is an object; volumes and adapters are then
 * read by load_volume_i and load_nic_i. Every throw inside the lambda reaches load_or_log, so a
 * failure anywhere ends the load with false and leaves whatever was already assigned in place.
 */
#include "backup/fusioncompute/agent/common/backup_set_loader.h"

#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_load.h"

#include <cstdint>
#include <string>

namespace fusioncompute {

namespace {

using json_spirit::checked;
using Volume = FusionCompute_Backup_Set::Volume;
using Network_Adapter = FusionCompute_Backup_Set::Network_Adapter;

// Throws a Value_Error naming the array and the element's actual type, so a non-object element
// fails the whole load instead of being skipped; every array of the set goes through here.
const json_spirit::Object& element_object_i(const json_spirit::Value& v, const char* array)
{
  if (v.type() != json_spirit::obj_type)
    throw json_spirit::Value_Error(std::string("an element of \"") + array +
                                   "\" is not an object but " +
                                   json_spirit::value_type_name(v.type()));
  return v.get_obj();
}

Volume load_volume_i(const json_spirit::Object& o)
{
  Volume vol;
  const json_spirit::Object* snap = nullptr;
  // quantity must lie in 0..INT32_MAX and only "block_size" is optional; a missing required key or
  // an out-of-range value throws out of this function.
  json_spirit::extract_or_throw(o)
      ("name", vol.name, true)
      ("urn", vol.urn, true)
      ("uuid", vol.uuid, true)
      ("pci_type", vol.pci_type, true)
      ("quantity", checked(vol.quantity, 0, INT32_MAX), true)
      ("sequence_num", checked(vol.sequence_num), true)
      ("storage_type", vol.storage_type, true)
      ("datastore_urn", vol.datastore_urn, true)
      ("block_size", checked(vol.block_size), false)
      ("thin", vol.thin, true)
      ("snapshot", snap, true);
  // snap was set by the required "snapshot" key just above, so it is only dereferenced once that
  // key has been read.
  json_spirit::extract_or_throw(*snap)
      ("uuid", vol.snapshot.uuid, true)
      ("chg_id", vol.snapshot.chg_id, true)
      ("snap_name_on_dev", vol.snapshot.snap_name_on_dev, true);
  return vol;
}

Network_Adapter load_nic_i(const json_spirit::Object& o)
{
  Network_Adapter nic;
  json_spirit::extract_or_throw(o)
      ("name", nic.name, true)
      ("ip", nic.ip, true)
      ("mac", nic.mac, true)
      ("port_group_urn", nic.port_group_urn, true)
      ("sequence_num", checked(nic.sequence_num), true);
  return nic;
}

} // namespace

bool load_backup_set(const json_spirit::Object& obj, FusionCompute_Backup_Set& set)
{
  // load_or_log runs the lambda and turns what it throws into the logged message and a false
  // result; scalar fields assigned before the throw stay in set.
  return json_spirit::load_or_log("Failed to parse FusionCompute backup set: %s\n", [&] {
    const json_spirit::Array* volumes = nullptr;
    const json_spirit::Array* nics = nullptr;
    const json_spirit::Array* storages = nullptr;
    const json_spirit::Array* pieces = nullptr;
    // All four arrays are required, so the pointers below are set once this call returns; the keys
    // passed false are the optional ones.
    json_spirit::extract_or_throw(obj)
        ("vm_name", set.vm_name, true)
        ("vm_uuid", set.vm_uuid, true)
        ("vm_uri", set.vm_uri, true)
        ("location_urn", set.location_urn, true)
        ("os_type", set.os_type, true)
        ("snapshot_urn", set.snapshot_urn, true)
        ("os_version", checked(set.os_version), true)
        ("cpu_count", checked(set.cpu_count, 0, INT32_MAX), true)
        ("memory_mbytes", checked(set.memory_mbytes, 0, INT32_MAX), true)
        ("volumes", volumes, true)
        ("network_adapters", nics, true)
        ("storages", storages, true)
        ("pieces", pieces, true)
        ("name", set.name, true)
        ("type", set.type, true)
        ("instance_version", set.instance_version, true)
        ("uri", set.uri, true)
        ("uuid", set.uuid, true)
        ("uid", set.uid, true)
        ("incarnation", set.incarnation, true)
        ("base_uuid", set.base_uuid, false)
        ("job_def_id", set.job_def_id, false)
        ("job_activity_id", set.job_activity_id, false)
        ("host_uuid", set.host_uuid, false)
        ("resource_uuid", set.resource_uuid, false)
        ("minor_resource_id", set.minor_resource_id, false)
        ("resource_name", set.resource_name, false)
        ("agent", set.agent, false)
        ("size", set.size, true)
        ("source_size", set.source_size, true)
        ("boot_firmware", set.boot_firmware, false)
        ("start_time", checked(set.start_time), false)
        ("end_time", checked(set.end_time), false);

    // Each list is cleared before refilling, so the set's old entries never mix with the record's;
    // a bad element midway leaves that list holding only the elements before it and the later
    // lists untouched.
    set.volumes.clear();
    set.volumes.reserve(volumes->size());
    for (const json_spirit::Value& v : *volumes)
      set.volumes.push_back(load_volume_i(element_object_i(v, "volumes")));

    set.network_adapters.clear();
    set.network_adapters.reserve(nics->size());
    for (const json_spirit::Value& v : *nics)
      set.network_adapters.push_back(load_nic_i(element_object_i(v, "network_adapters")));

    set.storages.clear();
    set.storages.reserve(storages->size());
    for (const json_spirit::Value& v : *storages) {
      Backup_Set_Storage storage;
      // A storage entry needs only "pool_uuid".
      json_spirit::extract_or_throw(element_object_i(v, "storages"))("pool_uuid", storage.pool_uuid, true);
      set.storages.push_back(std::move(storage));
    }

    set.pieces.clear();
    set.pieces.reserve(pieces->size());
    for (const json_spirit::Value& v : *pieces) {
      Backup_Piece piece;
      json_spirit::extract_or_throw(element_object_i(v, "pieces"))
          ("path", piece.path, true)
          ("object", piece.object, true);
      set.pieces.push_back(std::move(piece));
    }
  });
}

} // namespace fusioncompute
