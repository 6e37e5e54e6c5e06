/*
 * Escapes in place in two passes: a scan that stops at the first byte needing escape, then a
 * rebuild into a new string.
 */
#include "platform/runtime/escape_string.h"

#include <cstdio>

std::string& escape_string(std::string& s, bool quotes)
{
  bool clean = true;
  for (const char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\' || (quotes && c == '"')) {
      clean = false;
      break;
    }
  }
  if (clean)
    return s;

  std::string out;
  out.reserve(s.size() + 8);
  for (const char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char buf[5];
      // Example: a newline (0x0a) becomes the four characters \x0a, which fill buf with its
      // terminator.
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else if (c == '\\') {
      out += "\\\\";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  s.swap(out);
  return s;
}
