#pragma once
// VRM's status words mapped onto the words the plug-in reports.
#include <string>

namespace fusioncompute {

// "normal" -> "normal", "fault" -> "abnormal", "running" -> "running", "stopped" and "poweroff"
// -> "stopped", "pause" -> "suspended"; anything else (letter case counts) -> "other".
const char* unify_status(const std::string& status);

} // namespace fusioncompute
