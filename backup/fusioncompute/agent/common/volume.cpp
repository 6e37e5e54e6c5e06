/*
 * Loads one disk from VRM's JSON and answers questions about its size and storage kind. load
 * derives the request URI from the URN and fails when the URN does not convert.
 */
#include "backup/fusioncompute/agent/common/volume.h"

#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_load.h"

#include <cstdint>

namespace fusioncompute {

bool Volume::load(const json_spirit::Value& obj)
{
  return json_spirit::load_or_log("Failed to load the information of Fusioncompute volume: %s\n", [&] {
    json_spirit::extract_or_throw(obj.get_obj())
        ("diskName", name, true)
        ("volumeUrn", urn, true)
        ("volumeUuid", uuid, true)
        ("indepDisk", indep, true)
        ("quantityGB", json_spirit::checked(quantity, 0, INT32_MAX), true)
        ("sequenceNum", sequence_num, true)
        ("storageType", storage_type, true)
        ("pciType", pci_type, true)
        ("datastoreUrn", datastore_urn, true)
        ("datastoreName", datastore_name, true)
        ("isThin", thin, true)
        ("volumeUrl", volume_url, false);
    // The URI addresses VRM requests on the volume: it must come from a well-formed URN.
    if (!urn_to_uri(urn, uri))
      throw json_spirit::Value_Error("key \"volumeUrn\" is not a VRM URN");
  });
}

std::uint64_t Volume::size() const
{
  // quantity is GiB, checked to lie in 0..INT32_MAX on load, and the shift by 30 gives bytes. For
  // example, 40 becomes 42949672960, and even INT32_MAX shifted fits in 64 bits.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(quantity)) << 30;
}

bool Volume::is_dsware_storage() const { return storage_type == "DSWARE"; }

bool Volume::is_nfs_storage() const { return storage_type == "normal"; }

bool Volume::is_fusionone_storage() const { return storage_type == "FusionOneStorage"; }

// Every other storage type, "normal" included, answers false.
bool Volume::need_keep_last_snapshot() const
{
  return is_dsware_storage() || is_fusionone_storage();
}

} // namespace fusioncompute
