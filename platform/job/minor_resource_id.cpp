/*
 * Hashes two texts into a 16-digit hex id with 64-bit FNV-1a.
 */
#include "platform/job/minor_resource_id.h"

#include <cstdint>
#include <cstdio>

namespace {
void fnv1a(std::uint64_t& h, const std::string& s)
{
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
}
} // namespace

std::string compute_minor_resource_id(const std::string& resource_uuid,
                                      const std::string& object_uuid)
{
  std::uint64_t h = 0xcbf29ce484222325ull;
  fnv1a(h, resource_uuid);
  // The NUL between the texts keeps ("ab","c") and ("a","bc") apart, even though their plain
  // concatenations are equal.
  fnv1a(h, std::string(1, '\0'));
  fnv1a(h, object_uuid);
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}
