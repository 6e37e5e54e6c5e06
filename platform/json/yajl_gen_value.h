#pragma once
// Writes a JSON value through a yajl generator, secure strings in clear (the generator's
// output is a document, not a log line).
#include "platform/json/json_spirit_value.h"

#include <yajl/yajl_gen.h>

#include <string>

yajl_gen_status yajl_gen_value(yajl_gen gen, const json_spirit::Value& value);

// The compact JSON text of whatever `write` generates; empty when it fails.
template <class Write>
std::string yajl_gen_to_string(Write write)
{
  std::string out;
  yajl_gen gen = yajl_gen_alloc(nullptr);
  if (gen == nullptr)
    return out;
  if (write(gen) == yajl_gen_status_ok) {
    const unsigned char* buf = nullptr;
    size_t len = 0;
    if (yajl_gen_get_buf(gen, &buf, &len) == yajl_gen_status_ok)
      out.assign(reinterpret_cast<const char*>(buf), len);
  }
  yajl_gen_free(gen);
  return out;
}
