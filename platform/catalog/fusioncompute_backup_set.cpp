/*
 * Finds a FusionCompute backup set's volume by uuid and writes the set as a JSON object. generate
 * first lets Backup_Set::generate write its members, then adds the VM description, base_uuid, the
 * network adapters and the volumes, each adapter and volume as an object in an array. Each
 * volume's snapshot becomes an object nested under "snapshot".
 */
#include "backup/backup_set/common/fusioncompute_backup_set.h"

FusionCompute_Backup_Set::FusionCompute_Backup_Set() = default;
FusionCompute_Backup_Set::~FusionCompute_Backup_Set() = default;

// Linear search; the first volume with that uuid wins, null when there is none.
FusionCompute_Backup_Set::Volume* FusionCompute_Backup_Set::get_volume(const std::string& id)
{
  for (Volume& v : volumes)
    if (v.uuid == id)
      return &v;
  return nullptr;
}

// The same search for a const set, returning a const pointer.
const FusionCompute_Backup_Set::Volume*
FusionCompute_Backup_Set::get_volume(const std::string& id) const
{
  for (const Volume& v : volumes)
    if (v.uuid == id)
      return &v;
  return nullptr;
}

bool FusionCompute_Backup_Set::generate(json_spirit::Object& out) const
{
  // When the base class fails, nothing of this class is added and false is returned.
  if (!Backup_Set::generate(out))
    return false;
  out["vm_name"] = vm_name;
  out["vm_uuid"] = vm_uuid;
  out["vm_uri"] = vm_uri;
  out["location_urn"] = location_urn;
  out["os_type"] = os_type;
  out["snapshot_urn"] = snapshot_urn;
  out["base_uuid"] = base_uuid;
  out["boot_firmware"] = boot_firmware;
  out["os_version"] = os_version;
  out["cpu_count"] = cpu_count;
  out["memory_mbytes"] = memory_mbytes;

  json_spirit::Array nics;
  nics.reserve(network_adapters.size());
  for (const Network_Adapter& n : network_adapters) {
    json_spirit::Object o;
    o["name"] = n.name;
    o["ip"] = n.ip;
    o["mac"] = n.mac;
    o["port_group_urn"] = n.port_group_urn;
    o["port_group_name"] = n.port_group_name;
    o["sequence_num"] = n.sequence_num;
    nics.emplace_back(std::move(o));
  }
  out["network_adapters"] = std::move(nics);

  json_spirit::Array vols;
  vols.reserve(volumes.size());
  for (const Volume& v : volumes) {
    json_spirit::Object snap;
    snap["uuid"] = v.snapshot.uuid;
    snap["chg_id"] = v.snapshot.chg_id;
    snap["snap_name_on_dev"] = v.snapshot.snap_name_on_dev;
    json_spirit::Object o;
    o["name"] = v.name;
    o["urn"] = v.urn;
    o["uuid"] = v.uuid;
    o["pci_type"] = v.pci_type;
    o["quantity"] = v.quantity;
    o["sequence_num"] = v.sequence_num;
    o["storage_type"] = v.storage_type;
    o["datastore_urn"] = v.datastore_urn;
    o["block_size"] = v.block_size;
    o["thin"] = v.thin;
    o["snapshot"] = std::move(snap);
    vols.emplace_back(std::move(o));
  }
  out["volumes"] = std::move(vols);
  return true;
}
