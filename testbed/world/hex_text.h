#pragma once
// Bytes as lower-case hexadecimal text and back, as the simulator's disk control carries them.
#include "backup/qorv/hex.h"

#include <cstddef>
#include <string>

namespace testbed {

inline std::string to_hex(const std::string& bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

// False for an odd length or a character that is no hexadecimal digit (either case).
inline bool from_hex(const std::string& hex, std::string& out)
{
  if (hex.size() % 2 != 0)
    return false;
  out.clear();
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = char2hex(hex[i]);
    const int lo = char2hex(hex[i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

} // namespace testbed
