#include "platform/security/secure_memset.h"

#include <cstring>

void* secure_memset(void* p, int c, std::size_t n)
{
  if (p == nullptr || n == 0)
    return p;
  std::memset(p, c, n);
  // The barrier tells the compiler the bytes are used, so the store above stays.
  __asm__ __volatile__("" : : "r"(p) : "memory");
  return p;
}
