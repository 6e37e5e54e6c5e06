/*
 * Writes a json_spirit::Value into a yajl generator depth first: objects and arrays open a
 * container, emit each member or element recursively and close it, while scalars map to the
 * matching yajl call. Inside a container, the first status that is not ok stops further output and
 * is returned in place of the close, so the caller sees the earliest failure. Object keys come out
 * in the map's ascending byte order.
 */
#include "platform/json/yajl_gen_value.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

yajl_gen_status gen_string(yajl_gen gen, const std::string& s)
{
  return yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

yajl_gen_status gen_integer(yajl_gen gen, const json_spirit::Value& v)
{
  // yajl_gen_integer takes a signed long long: larger unsigned values go as number text.
  char text[32];
  // The 32-byte buffer holds the longest 64-bit decimal, 20 digits or a sign and 19 digits, plus
  // the terminator. For example, 18446744073709551615 takes the PRIu64 branch.
  const int n = v.is_uint64()
                    ? std::snprintf(text, sizeof text, "%" PRIu64, v.get_uint64())
                    : std::snprintf(text, sizeof text, "%" PRId64, v.get_int64());
  return yajl_gen_number(gen, text, static_cast<size_t>(n));
}

} // namespace

yajl_gen_status yajl_gen_value(yajl_gen gen, const json_spirit::Value& value)
{
  yajl_gen_status st = yajl_gen_status_ok;
  switch (value.type()) {
  case json_spirit::obj_type:
    st = yajl_gen_map_open(gen);
    for (const auto& member : value.get_obj()) {
      // After a failure the loop still runs to the end but emits nothing more.
      if (st == yajl_gen_status_ok)
        st = gen_string(gen, member.first);
      if (st == yajl_gen_status_ok)
        st = yajl_gen_value(gen, member.second);
    }
    return st == yajl_gen_status_ok ? yajl_gen_map_close(gen) : st;
  case json_spirit::array_type:
    st = yajl_gen_array_open(gen);
    for (const json_spirit::Value& element : value.get_array()) {
      if (st == yajl_gen_status_ok)
        st = yajl_gen_value(gen, element);
    }
    return st == yajl_gen_status_ok ? yajl_gen_array_close(gen) : st;
  case json_spirit::str_type:
  case json_spirit::secure_str_type:
    return gen_string(gen, value.get_str());
  case json_spirit::bool_type:
    return yajl_gen_bool(gen, value.get_bool() ? 1 : 0);
  case json_spirit::int_type:
    return gen_integer(gen, value);
  case json_spirit::real_type:
    // Not representable in JSON: null, as the dumper writes them.
    return std::isfinite(value.get_real()) ? yajl_gen_double(gen, value.get_real())
                                           : yajl_gen_null(gen);
  case json_spirit::null_type:
    return yajl_gen_null(gen);
  }
  // Only a type outside the eight enumerators reaches this line.
  return yajl_gen_invalid_string;
}
