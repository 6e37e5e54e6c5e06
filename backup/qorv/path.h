#pragma once
// Joins path components with one separator between them:
//
//   qorv::Path_T<char> p('/');
//   p /= "job"; p /= "activity"; p /= "0.zst";   // "job/activity/0.zst"
//
// Separators at the joints are never doubled: a component's leading and the path's trailing
// separators collapse into one, and empty components add nothing. A leading separator of the
// first component is kept, so absolute paths stay absolute. The same components always give
// the same text.
#include <string>

namespace qorv {

template <class CharT>
class Path_T {
public:
  using String = std::basic_string<CharT>;

  explicit Path_T(CharT sep) : sep_(sep) {}
  Path_T(CharT sep, const String& first) : sep_(sep) { append(first); }

  Path_T& append(const String& part)
  {
    typename String::size_type b = 0;
    if (!path_.empty())
      while (b < part.size() && part[b] == sep_)
        ++b;
    if (b == part.size())
      return *this;
    if (!path_.empty() && path_.back() != sep_)
      path_ += sep_;
    path_.append(part, b, String::npos);
    return *this;
  }
  Path_T& operator/=(const String& part) { return append(part); }

  const String& str() const { return path_; }
  const CharT* c_str() const { return path_.c_str(); }

private:
  CharT sep_;
  String path_;
};

using Path = Path_T<char>;

} // namespace qorv
