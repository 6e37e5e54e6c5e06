/*
 * Reads and writes a storage record as JSON: load fills the fields from an object and turns any
 * failure into false and a log line, while dump writes the same fields back out.
 */
#include "backup/fusioncompute/fusioncompute_storage_base.h"

#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_insert.h"

#include <ace/Log_Msg.h>

#include <exception>

namespace fusioncompute {

bool FusionCompute_Storage_Base::load(const json_spirit::Value& val)
{
  // A value that is not an object throws from get_obj and ends in the same catch as a bad field,
  // so the caller only ever sees false.
  try {
    const json_spirit::Object& obj = val.get_obj();
    json_spirit::extract_or_throw(obj)
        ("id", json_spirit::checked(id), false)
        ("uuid", uuid, false)
        ("name", name, true)
        ("username", username, true)
        ("urn", urn, true)
        ("site_urn", site_urn, true)
        ("type", type, true)
        ("host_uuid", host_uuid, true)
        ("config_file_path", config_file_path, true)
        ("extended_attrs", extended_attrs, true);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load FusionCompute_Storage_Base from JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

json_spirit::Object FusionCompute_Storage_Base::dump() const
{
  json_spirit::Object obj;
  // id is written widened to unsigned long long, the same value load reads back through checked.
  json_spirit::insert(obj)
      ("id", static_cast<unsigned long long>(id))
      ("uuid", uuid)
      ("host_uuid", host_uuid)
      ("name", name)
      ("site_urn", site_urn)
      ("urn", urn)
      ("type", type)
      ("username", username)
      ("config_file_path", config_file_path)
      ("extended_attrs", extended_attrs);
  return obj;
}

} // namespace fusioncompute
