#include "backup/fusioncompute/agent/common/log_mask.h"

#include "platform/json/json_dump.h"

#include <algorithm>
#include <cctype>

namespace fusioncompute {

const char* const LOG_SECRET_MASK = "******";

namespace {

std::string lower_i(const std::string& s)
{
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void mask_in_place_i(json_spirit::Value& v)
{
  if (v.type() == json_spirit::obj_type) {
    for (auto& member : v.get_obj()) {
      json_spirit::Value& child = member.second;
      const bool empty_string =
          child.type() == json_spirit::str_type && child.get_str().empty();
      if (is_secret_key(member.first)) {
        if (!empty_string && !child.is_null())
          child = json_spirit::Value(LOG_SECRET_MASK);
      } else {
        mask_in_place_i(child);
      }
    }
  } else if (v.type() == json_spirit::array_type) {
    for (json_spirit::Value& child : v.get_array())
      mask_in_place_i(child);
  }
}

} // namespace

bool is_secret_key(const std::string& name)
{
  const std::string n = lower_i(name);
  static const char* const exact[] = {"key", "iv", "cert", "certificate"};
  for (const char* e : exact)
    if (n == e)
      return true;
  static const char* const parts[] = {"password", "passwd", "token", "secret", "access_key",
                                      "accesskey", "private_key", "privatekey"};
  for (const char* p : parts)
    if (n.find(p) != std::string::npos)
      return true;
  return false;
}

json_spirit::Value mask_secrets(const json_spirit::Value& v)
{
  json_spirit::Value copy(v);
  mask_in_place_i(copy);
  return copy;
}

std::string dump_for_log(const json_spirit::Value& v)
{
  return json_spirit::JSON_Dump(mask_secrets(v)).str();
}

std::string dump_for_log(const json_spirit::Object& obj)
{
  return dump_for_log(json_spirit::Value(obj));
}

} // namespace fusioncompute
