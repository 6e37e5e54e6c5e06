/*
 * Fills a Datastore and its Storage_Units from VRM's JSON records. Datastore::load reads the
 * scalars, then takes the required "hosts" and "storageUnits" arrays and rebuilds both lists,
 * handing each unit object to Storage_Unit::load. Both loads catch what extraction throws, log it
 * and return false.
 */
#include "backup/fusioncompute/agent/common/datastore.h"

#include "backup/fusioncompute/agent/common/log_mask.h"
#include "backup/json_spirit/json_extract.h"
#include "backup/qorv/check_macros.h"

#include <ace/Log_Msg.h>

#include <cstdint>
#include <exception>

namespace fusioncompute {

bool Datastore::Storage_Unit::load(const json_spirit::Object& obj)
{
  try {
    // Only "urn" is required; the unit's JSON goes into the log so that a bad record can be seen.
    json_spirit::extract_or_throw(obj)("suName", su_name, false)("urn", urn, true)("sdName", sd_name, false);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load the information of Fusioncompute storage unit: %s.\n%s\n",
               e.what(), dump_for_log(obj).c_str()));
    return false;
  }
  return true;
}

bool Datastore::load(const json_spirit::Object& obj)
{
  try {
    // The three sizes are range-checked to 0..INT32_MAX to fit the int32 fields; fields are
    // written as they are read, so a later failure leaves the earlier ones changed.
    json_spirit::extract_or_throw(obj)
        ("name", name, true)
        ("actualCapacityGB", json_spirit::checked(actual_capacity_gb, 0, INT32_MAX), true)
        ("actualFreeSizeGB", json_spirit::checked(actual_free_size_gb, 0, INT32_MAX), true)
        ("usedSizeGB", json_spirit::checked(used_size_gb, 0, INT32_MAX), true)
        ("isThin", thin, true)
        ("status", status, true)
        ("storageType", storage_type, true)
        ("suName", su_name, true)
        ("suUrn", su_urn, true)
        ("thinRate", thin_rate, true)
        ("uri", uri, true)
        ("urn", urn, true);
    const json_spirit::Array& host_arr = json_spirit::object_get_array_or_throw(obj, "hosts");
    const json_spirit::Array& unit_arr = json_spirit::object_get_array_or_throw(obj, "storageUnits");

    // The lists are rebuilt, not appended to; a bad element stops the load with a list holding
    // only the elements before it.
    hosts.clear();
    hosts.reserve(host_arr.size());
    for (const json_spirit::Value& v : host_arr) {
      // Each host is checked to be a string before get_str reads it.
      QORV_CHECK_JSON_STRING(v, false);
      hosts.push_back(v.get_str());
    }

    storage_units.clear();
    storage_units.reserve(unit_arr.size());
    for (const json_spirit::Value& v : unit_arr) {
      QORV_CHECK_JSON_OBJECT(v, false);
      Storage_Unit unit;
      // A failing unit returns false at once; Storage_Unit::load has already logged it, and the
      // catch below is not reached.
      if (!unit.load(v.get_obj()))
        return false;
      storage_units.push_back(std::move(unit));
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load the information of Fusioncompute storage datastore: %s\n",
               e.what()));
    return false;
  }
  return true;
}

} // namespace fusioncompute
