#pragma once
// Fetches the stored VRM account of an agent instance from the host.
#include "backup/fusioncompute/agent/common/vrm_info.h"

#include <string>

namespace fusioncompute {

// Asks the host's JSON-RPC method "fusioncompute.query" with {"uuid": uuid} and loads the answer
// into info. false, with info untouched, when the call fails or answers anything but an object;
// false when the account does not load.
bool get_vrm_info(const std::string& uuid, Vrm_Info& info);

} // namespace fusioncompute
