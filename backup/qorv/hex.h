#pragma once
// Hexadecimal text to bytes, and the base-2 logarithm of a 64-bit value.
#include <cstddef>
#include <cstdint>

// 0 to 15 for '0'-'9', 'a'-'f', 'A'-'F'; -1 for anything else.
inline int char2hex(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes [beg, end) two digits a byte into result, stopping at the first character that is no
// hexadecimal digit; returns the number of whole bytes written. Nothing is written, and 0 is
// returned, for an empty text, a size of 0 or a text longer than 2 * size. A last unpaired digit
// is stored as the high half of the following byte and not counted. Decoding in place (result
// at beg) is safe: byte k is written after character 2k has been read and before 2k + 1 is
// needed, and k < 2k + 1.
inline std::size_t hex_string_to_binary_t(const char* beg, const char* end, unsigned char* result,
                                          std::size_t size)
{
  if (beg == nullptr || result == nullptr || !(beg < end) || size == 0 ||
      2 * size < static_cast<std::size_t>(end - beg))
    return 0;
  std::size_t bytes = 0;
  bool high = true;
  for (const char* p = beg; p != end; ++p) {
    const int h = char2hex(*p);
    if (h < 0)
      break;
    if (high) {
      result[bytes] = static_cast<unsigned char>(h << 4);
    } else {
      result[bytes] = static_cast<unsigned char>(result[bytes] | h);
      ++bytes;
    }
    high = !high;
  }
  return bytes;
}

// The index of the highest set bit of i (the floor of its logarithm) when round_down is set;
// without round_down only a power of two has one. -1 for 0 and for a refused value.
inline int log2(std::uint64_t i, bool round_down)
{
  if (i == 0 || (!round_down && (i & (i - 1)) != 0))
    return -1;
  return 63 - __builtin_clzll(i);
}
