#include "platform/servant/posix_error.h"

#include <cerrno>
#include <cstring>

POSIX_Error::POSIX_Error(int err, int /*flags*/) : code_(err != 0 ? err : errno)
{
  char buf[256];
  // The GNU strerror_r: the text may or may not be written into buf.
  const char* const text = ::strerror_r(code_, buf, sizeof buf);
  text_ = text != nullptr ? text : "unknown error";
}
