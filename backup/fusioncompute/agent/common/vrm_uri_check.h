#pragma once
// The gate every outside URI passes before it becomes a VRM request path. URIs come from job
// sources, JSON-RPC requests and catalog records; only a VRM object path
// "/service/sites/<id>[/<segment>...]" whose segments are runs of letters, digits, '_', '.' and
// '-' (never "..") is taken. That leaves out control characters, blanks, '?', '#', '%', empty
// segments and anything that would climb out of the site or carry a query of its own.
#include <string>

namespace fusioncompute {

// True for such a path. Otherwise logs at LM_ERROR "Refusing '%s' as a VRM URI.\n" (with
// unprintable bytes shown as '?') and returns false.
bool check_vrm_uri(const std::string& uri);

// The text with every byte outside printable ASCII replaced by '?', for log lines that show
// outside input.
std::string printable_for_log(const std::string& text);

} // namespace fusioncompute
