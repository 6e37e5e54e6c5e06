#include "backup/fusioncompute/agent/common/vrm_version.h"

#include <algorithm>
#include <cstddef>

namespace fusioncompute {

namespace {

bool all_digits_i(const std::string& s)
{
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A part of digits without its leading zeros ("0" stays "0").
std::string strip_zeros_i(const std::string& s)
{
  const size_t first = s.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : s.substr(first);
}

int compare_parts_i(const std::string& a, const std::string& b)
{
  if (all_digits_i(a) && all_digits_i(b)) {
    // Compared as texts of equal digit count, so that no length overflows a number.
    const std::string x = strip_zeros_i(a);
    const std::string y = strip_zeros_i(b);
    if (x.size() != y.size())
      return x.size() < y.size() ? -1 : 1;
    return x.compare(y) < 0 ? -1 : (x.compare(y) > 0 ? 1 : 0);
  }
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The part starting at pos, and pos moved past it and its dot (npos at the end).
std::string next_part_i(const std::string& v, size_t& pos)
{
  const size_t dot = v.find('.', pos);
  std::string part = v.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
  pos = dot == std::string::npos ? std::string::npos : dot + 1;
  return part;
}

bool zero_part_i(const std::string& p)
{
  return all_digits_i(p) && strip_zeros_i(p) == "0";
}

} // namespace

int compare_vrm_versions(const std::string& a, const std::string& b)
{
  size_t pa = a.empty() ? std::string::npos : 0;
  size_t pb = b.empty() ? std::string::npos : 0;
  while (pa != std::string::npos || pb != std::string::npos) {
    const std::string x = pa != std::string::npos ? next_part_i(a, pa) : std::string();
    const std::string y = pb != std::string::npos ? next_part_i(b, pb) : std::string();
    // A missing part counts as zero against a number, and as the empty text otherwise.
    if (x.empty() && zero_part_i(y))
      continue;
    if (y.empty() && zero_part_i(x))
      continue;
    const int c = compare_parts_i(x, y);
    if (c != 0)
      return c;
  }
  return 0;
}

} // namespace fusioncompute
