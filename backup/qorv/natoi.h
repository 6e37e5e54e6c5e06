#pragma once
// Bounded decimal text to integer, without locale, exceptions or allocation. The outcome is in
// errno: 0 for a number, EINVAL for no number, ERANGE for one too large (the result is then the
// largest value of T, for a negative number too). Blanks are not skipped; characters after the
// digits only end the scan.
#include <ace/OS_NS_errno.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <type_traits>

template <class Char_Ptr, bool Terminated>
struct natoi_traits;

template <>
struct natoi_traits<const char*, true> {
  // A text to scan: not null and not at its terminator.
  static bool pre_cond(const char* p) { return p != nullptr && *p != '\0'; }
};

// Scans [beg, end); *eptr (when given) gets where the scan stopped (the first digit that did not
// fit on overflow; beg when the text is empty or a minus sign meets an unsigned T).
template <class T>
T natoi(const char* beg, const char* end, const char** eptr)
{
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integer results only");
  using U = std::make_unsigned_t<T>;
  if (eptr != nullptr)
    *eptr = beg;
  // beg == end is tested first so that an empty slice is never read.
  if (beg == end || !natoi_traits<const char*, true>::pre_cond(beg)) {
    ACE_OS::last_error(EINVAL);
    return 0;
  }
  const char* p = beg;
  bool negative = false;
  if (*p == '+') {
    ++p;
  } else if (*p == '-') {
    if constexpr (std::is_unsigned_v<T>) {
      ACE_OS::last_error(EINVAL);
      return 0;
    }
    negative = true;
    ++p;
  }
  const U limit = static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + (negative ? 1u : 0u));
  const U limit_div = static_cast<U>(limit / 10);
  const U limit_mod = static_cast<U>(limit % 10);
  const char* const digits = p;
  U v = 0;
  bool overflow = false;
  while (p != end && *p >= '0' && *p <= '9') {
    const U d = static_cast<U>(*p - '0');
    if (v > limit_div || (v == limit_div && d > limit_mod)) {
      overflow = true;
      break;
    }
    v = static_cast<U>(v * 10 + d);
    ++p;
  }
  if (eptr != nullptr)
    *eptr = p;
  if (overflow) {
    ACE_OS::last_error(ERANGE);
    return std::numeric_limits<T>::max();
  }
  if (p == digits) {
    ACE_OS::last_error(EINVAL);
    return 0;
  }
  ACE_OS::last_error(0);
  if (negative)
    return static_cast<T>(-static_cast<std::make_signed_t<T>>(v - 1) - 1);  // reaches the minimum
  return static_cast<T>(v);
}

template <class T>
T natoi(const char* beg, std::size_t len)
{
  return natoi<T>(beg, beg + len, nullptr);
}
