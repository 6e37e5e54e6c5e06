/*
 * Forwards each log-masking call to the platform's JSON secret masking, so the plug-in and the
 * platform mask the same members; the Object overload wraps its argument in a Value first.
 */
#include "backup/fusioncompute/agent/common/log_mask.h"

#include "platform/json/json_secret_mask.h"

namespace fusioncompute {

const char* const LOG_SECRET_MASK = json_spirit::secret_member_mask;

bool is_secret_key(const std::string& name)
{
  return json_spirit::is_secret_member(name);
}

json_spirit::Value mask_secrets(const json_spirit::Value& v)
{
  return json_spirit::mask_secret_members(v);
}

std::string dump_for_log(const json_spirit::Value& v)
{
  return json_spirit::dump_masked(v);
}

std::string dump_for_log(const json_spirit::Object& obj)
{
  return dump_for_log(json_spirit::Value(obj));
}

} // namespace fusioncompute
