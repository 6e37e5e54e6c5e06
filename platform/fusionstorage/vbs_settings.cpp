/*
 * Builds the VBS tool's settings from the environment, keeping the defaults for variables that are
 * unset or, for the time-out, malformed.
 */
#include "platform/fusionstorage/vbs_settings.h"

#include "platform/runtime/path_conf.h"

#include <cstdlib>

namespace fusionstorage {

VBS_Settings VBS_Settings::from_environment()
{
  VBS_Settings s;
  const char* cli = std::getenv("FC_VBS_CLI");
  s.cli_path = cli != nullptr && *cli != '\0' ? std::string(cli)
                                              : expand_fixed_path("/opt/varnel/orbane3/bin/vbs_cli");
  if (const char* t = std::getenv("FC_VBS_TIMEOUT")) {
    char* end = nullptr;
    const long v = std::strtol(t, &end, 10);
    // Only a whole decimal number from 1 to 86400 counts: "30" gives 30 s, while "30s" or "0" keep
    // 120 s.
    if (end != t && *end == '\0' && v > 0 && v <= 86400)
      s.timeout = std::chrono::seconds(v);
  }
  if (const char* d = std::getenv("FC_VBS_DEVICE_FOLDER"))
    s.device_folder = d;
  return s;
}

} // namespace fusionstorage
