/*
 * Maps compression methods to and from their names, using one table indexed by method value, and
 * picks a chunk image's file suffix from the method.
 */
#include "platform/client_io/compression.h"

#include <strings.h>

#include <cstring>

namespace {

const char* const names[COMPR_MAX] = {"none", "auto", "lzop", "zstd"};

} // namespace

int compression_name_to_value(const char* name, int length)
{
  if (name == nullptr)
    return COMPR_NONE;
  // Lengths are compared first, so "zs" (length 2) is no prefix match for "zstd"; "ZSTD" with
  // length 4 gives 3.
  const std::size_t n = length < 0 ? std::strlen(name) : static_cast<std::size_t>(length);
  for (int m = 0; m < COMPR_MAX; ++m)
    if (std::strlen(names[m]) == n && strncasecmp(names[m], name, n) == 0)
      return m;
  return COMPR_NONE;
}

const char* compression_value_to_name(Compression_Method method)
{
  if (method < COMPR_NONE || method >= COMPR_MAX)
    return names[COMPR_NONE];
  return names[method];
}

const char* compression_value_to_suffix(Compression_Method method)
{
  if (method <= COMPR_NONE || method >= COMPR_MAX)
    return ".img";
  return ".zst";
}
