/*
 * Turns one JSON entry of a restore source into a Restore_Source_Entry. operator<< reads the
 * "options" object and its optional "network_adapters" and "volumes" arrays through the two
 * element loaders, then the "source" object. The four Options lookups share one linear search,
 * find_first, over the vectors loaded here.
 */
#include "backup/fusioncompute/agent/job/restore_source_entry.h"

#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_filter.h"
#include "backup/json_spirit/json_load.h"
#include "backup/qorv/push_back.h"

#include <boost/range/adaptor/transformed.hpp>

#include <algorithm>

namespace fusioncompute {

namespace {

using Entry = Restore_Source_Entry;

// Only "name" is required. An absent "sequence_num" keeps its default of -1, and absent strings
// stay empty.
Entry::Network_Adapter load_network_adapter(const json_spirit::Object& obj)
{
  Entry::Network_Adapter nic;
  json_spirit::extract_or_throw(obj)("name", nic.name, true)(
      "port_group_urn", nic.port_group_urn, false)("sequence_num", nic.sequence_num, false)(
      "original_name", nic.original_name, false);
  return nic;
}

// The same rule as for NICs applies: only "name" must be there, and "uuid" and "datastore_urn" may
// be absent.
Entry::Volume load_volume(const json_spirit::Object& obj)
{
  Entry::Volume vol;
  json_spirit::extract_or_throw(obj)("name", vol.name, true)(
      "datastore_urn", vol.datastore_urn, false)("sequence_num", vol.sequence_num, false)(
      "uuid", vol.uuid, false);
  return vol;
}

// Returns the address of the first element whose member `field` equals `key`, or null. The pointer
// is const because `list` is. Example: for volumes with uuids a, b, a, the key a yields the first
// one.
template <class List, class Key, class Field>
auto find_first(const List& list, const Key& key, Field field) -> decltype(&list.front())
{
  const auto it = std::find_if(list.begin(), list.end(),
                               [&](const auto& element) { return element.*field == key; });
  return it == list.end() ? nullptr : &*it;
}

} // namespace

// Matches on original_name, the NIC's name in the backup, not on the name the target gets.
const Entry::Network_Adapter* Entry::Options::get_network_adapter(const std::string& name) const
{
  return find_first(network_adapters, name, &Network_Adapter::original_name);
}

const Entry::Network_Adapter* Entry::Options::get_network_adapter(int sequence_num) const
{
  return find_first(network_adapters, sequence_num, &Network_Adapter::sequence_num);
}

const Entry::Volume* Entry::Options::get_volume(const std::string& uuid) const
{
  return find_first(volumes, uuid, &Volume::uuid);
}

const Entry::Volume* Entry::Options::get_volume(int sequence_num) const
{
  return find_first(volumes, sequence_num, &Volume::sequence_num);
}

bool Restore_Source_Entry::operator<<(const json_spirit::Object& obj)
{
  using boost::adaptors::transformed;
  // A missing or ill-typed required key throws inside the lambda, which ends the load there and
  // logs this format. Options are read before source, so a bad "source" leaves options already
  // filled.
  return json_spirit::load_or_log("Failed to parse restore source entry : %s.\n", [&] {
    const json_spirit::Object& opts = json_spirit::object_get_object_or_throw(obj, "options");
    const json_spirit::Array* nics = nullptr;
    const json_spirit::Array* vols = nullptr;
    json_spirit::extract_or_throw(opts)("location_urn", options.location_urn, true)(
        "restore_timepoint", options.restore_timepoint, true)(
        "restore_vm_name", options.restore_vm_name, true)(
        "restore_vm_uri", options.restore_vm_uri, true)("network_adapters", nics, false)(
        "volumes", vols, false);
    // An absent array leaves its vector as it was, which is empty in a fresh record. Each element
    // is taken as an object and loaded in array order.
    if (nics != nullptr)
      push_back(options.network_adapters,
                *nics | json_spirit::get_obj | transformed(load_network_adapter), nics->size());
    if (vols != nullptr)
      push_back(options.volumes, *vols | json_spirit::get_obj | transformed(load_volume),
                vols->size());

    const json_spirit::Object& src = json_spirit::object_get_object_or_throw(obj, "source");
    json_spirit::extract_or_throw(src)("vm_name", source.vm_name, true)(
        "vm_uri", source.vm_uri, true)("vm_uuid", source.vm_uuid, true)(
        "catalog_pool_uuid", source.catalog_pool_uuid, false);
  });
}

} // namespace fusioncompute
