/*
 * Finds secret members by normalised name and produces a masked deep copy: the copy is walked
 * recursively, each secret member's value replaced by secret_member_mask and every other value
 * descended into. dump_masked renders the copy with JSON_Dump's default, so secure strings come
 * out as secure_mask as well.
 */
#include "platform/json/json_secret_mask.h"

#include "platform/json/json_dump.h"

#include <cctype>

namespace json_spirit {

const char* const secret_member_mask = "******";

namespace {

// Lower case without "-" and "_": "X-Auth-Key" and "x_auth_key" read alike.
std::string normalised_i(const std::string& s)
{
  std::string out;
  out.reserve(s.size());
  for (const unsigned char c : s)
    if (c != '-' && c != '_')
      out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

void mask_in_place_i(Value& v)
{
  if (v.type() == obj_type) {
    for (auto& member : v.get_obj()) {
      Value& child = member.second;
      const bool empty_string = child.type() == str_type && child.get_str().empty();
      if (is_secret_member(member.first)) {
        // Empty strings and nulls stay; any other value, an object or array included, is replaced
        // whole by the mask text.
        if (!empty_string && !child.is_null())
          child = Value(secret_member_mask);
      } else {
        mask_in_place_i(child);
      }
    }
  } else if (v.type() == array_type) {
    for (Value& child : v.get_array())
      mask_in_place_i(child);
  }
}

} // namespace

bool is_secret_member(const std::string& name)
{
  const std::string n = normalised_i(name);
  // These match only as the whole normalised name; the parts below match anywhere, so "cacert"
  // matches through "cert".
  static const char* const exact[] = {"key", "iv"};
  for (const char* e : exact)
    if (n == e)
      return true;
  static const char* const parts[] = {"password", "passwd", "token",      "secret",  "accesskey",
                                      "privatekey", "authkey", "apikey", "cert"};
  for (const char* p : parts)
    if (n.find(p) != std::string::npos)
      return true;
  return false;
}

Value mask_secret_members(const Value& v)
{
  Value copy(v);
  mask_in_place_i(copy);
  return copy;
}

std::string dump_masked(const Value& v)
{
  return JSON_Dump(mask_secret_members(v)).str();
}

} // namespace json_spirit
