/*
 * Implements the growing-string formatters: string_vsprintf writes straight into the string's
 * storage and retries with the exact size vsnprintf reports, and both string_sprintf forms call it
 * to replace the contents.
 */
#include "backup/qorv/string_format.h"

#include <cstdio>

namespace {

constexpr std::size_t min_room = 128;

} // namespace

int string_vsprintf(std::string& s, const char* format, va_list args, bool append)
{
  const std::size_t base = append ? s.size() : 0;
  for (;;) {
    std::size_t room = s.size() - base;
    if (room < min_room) {
      room = min_room;
      s.resize(base + min_room);
    }
    va_list copy;
    // Each attempt reads a copy, because a va_list that vsnprintf has read cannot be read again.
    va_copy(copy, args);
    const int n = std::vsnprintf(&s[base], room, format, copy);
    va_end(copy);
    if (n < 0) {
      if (base > 0) {
        s.resize(base);
      } else {
        s.clear();
        s.shrink_to_fit();
      }
      return n;
    }
    if (static_cast<std::size_t>(n) < room) {
      s.resize(base + static_cast<std::size_t>(n));
      return static_cast<int>(s.size());
    }
    // Room of n + 1 leaves space for the terminator, so 300 characters give room 301 and the next
    // pass succeeds.
    s.resize(base + static_cast<std::size_t>(n) + 1);
  }
}

int string_sprintf(std::string& s, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  const int n = string_vsprintf(s, format, args, false);
  va_end(args);
  return n;
}

std::string string_sprintf(const char* format, ...)
{
  std::string s;
  va_list args;
  va_start(args, format);
  string_vsprintf(s, format, args, false);
  va_end(args);
  return s;
}
