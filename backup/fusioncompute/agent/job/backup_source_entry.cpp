#include "backup/fusioncompute/agent/job/backup_source_entry.h"

#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_load.h"

namespace fusioncompute {

bool Backup_Source_Entry::operator<<(const json_spirit::Object& obj)
{
  // load_or_log takes the extraction as a lambda, so a throw for a missing or mistyped key becomes
  // the logged false.
  return json_spirit::load_or_log("Failed to parse backup source entry : %s.\n", [&] {
    // The three keys are read in this order, so a failure on "url" leaves type and name already
    // set.
    json_spirit::extract_or_throw(obj)("type", type, true)("name", name, true)("url", url, true);
  });
}

} // namespace fusioncompute
