/*
 * Loads one folder record from an object of VRM's folder list; each of the four keys is required,
 * and any failure is logged with the format shown and returned as false.
 */
#include "backup/fusioncompute/agent/common/fusioncompute_folder.h"

#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_load.h"

namespace fusioncompute {

bool FusionCompute_Folder::operator<<(const json_spirit::Object& obj)
{
  return json_spirit::load_or_log("Failed to parse folder of fusioncompute : %s\n", [&] {
    json_spirit::extract_or_throw(obj)
        ("urn", urn, true)
        ("uri", uri, true)
        ("name", name, true)
        ("parentObjUrn", parent_obj_urn, true);
  });
}

} // namespace fusioncompute
