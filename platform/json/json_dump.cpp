/*
 * Serialises Values into compact JSON by recursion: write_to on a Value dispatches on its type to
 * the object, array, string, integer or real writer, all appending to one output string. The
 * reveal_secure flag is handed down every level and decides, at each secure string, between its
 * text and secure_mask. JSON_Dump defaults to masking; write() always reveals.
 */
#include "platform/json/json_dump.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace json_spirit {

// Includes its quotes, so it is appended in place of a whole JSON string.
const char* const secure_mask = "\"******\"";

namespace {

void write_string(std::string& out, const String_type& s)
{
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
      } else {
        out += ch;
      }
    }
  }
  out += '"';
}

void write_real(std::string& out, double d)
{
  // NaN and the infinities have no JSON form.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  // Without a format, to_chars gives the shortest text that reads back to the same double, which
  // fits in 32 bytes.
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  const std::string text(buf, r.ptr);
  // 2.0 renders as "2" and gets ".0" below; 0.5 and 1e+20 keep their text.
  out += text;
  // Keep it a real when read back.
  if (text.find_first_of(".eE") == std::string::npos)
    out += ".0";
}

void write_int(std::string& out, const Value& v)
{
  char buf[24];
  // Integers marked unsigned go through get_uint64, as get_int64 would throw on them; 24 bytes
  // hold either 20-character extreme.
  const auto r = v.is_uint64() ? std::to_chars(buf, buf + sizeof buf, v.get_uint64())
                               : std::to_chars(buf, buf + sizeof buf, v.get_int64());
  out.append(buf, r.ptr);
}

} // namespace

void write_to(std::string& out, const Object& obj, bool reveal_secure)
{
  out += '{';
  bool first = true;
  // Members follow the object's iteration order, separated by commas with no blanks.
  for (const auto& m : obj) {
    if (!first)
      out += ',';
    first = false;
    write_string(out, m.first);
    out += ':';
    write_to(out, m.second, reveal_secure);
  }
  out += '}';
}

void write_to(std::string& out, const Array& arr, bool reveal_secure)
{
  out += '[';
  bool first = true;
  for (const Value& v : arr) {
    if (!first)
      out += ',';
    first = false;
    write_to(out, v, reveal_secure);
  }
  out += ']';
}

void write_to(std::string& out, const Value& value, bool reveal_secure)
{
  switch (value.type()) {
  case obj_type: write_to(out, value.get_obj(), reveal_secure); break;
  case array_type: write_to(out, value.get_array(), reveal_secure); break;
  case str_type: write_string(out, value.get_str()); break;
  case secure_str_type:
    if (reveal_secure)
      write_string(out, value.get_str());
    else
      out += secure_mask;
    break;
  case bool_type: out += value.get_bool() ? "true" : "false"; break;
  case int_type: write_int(out, value); break;
  case real_type: write_real(out, value.get_real()); break;
  case null_type: out += "null"; break;
  }
}

JSON_Dump::JSON_Dump(const Value& value, bool reveal_secure)
{
  write_to(text_, value, reveal_secure);
}

JSON_Dump::JSON_Dump(const Object& obj, bool reveal_secure) { write_to(text_, obj, reveal_secure); }

JSON_Dump::JSON_Dump(const Array& arr, bool reveal_secure) { write_to(text_, arr, reveal_secure); }

std::string write(const Value& value)
{
  std::string out;
  write_to(out, value, true);
  return out;
}

std::string write(const Object& obj)
{
  std::string out;
  write_to(out, obj, true);
  return out;
}

std::string write(const Array& arr)
{
  std::string out;
  write_to(out, arr, true);
  return out;
}

} // namespace json_spirit
