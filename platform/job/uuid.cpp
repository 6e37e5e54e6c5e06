/*
 * Wraps libuuid for random generation, lower-case text output and parsing that refuses any text
 * not exactly 36 characters long.
 */
#include "platform/job/uuid.h"

#include <uuid/uuid.h>

#include <cstring>

void uuid_binary(unsigned char* out)
{
  uuid_generate_random(out);
}

std::string uuid_binary_to_string(const unsigned char* bin)
{
  // Room for the 36 characters and the terminating NUL.
  char text[37];
  uuid_unparse_lower(bin, text);
  return std::string(text, 36);
}

int uuid_string_to_binary(const char* text, unsigned char* out)
{
  if (text == nullptr || std::strlen(text) != 36 || uuid_parse(text, out) != 0) {
    std::memset(out, 0, 16);
    return -1;
  }
  return 0;
}
