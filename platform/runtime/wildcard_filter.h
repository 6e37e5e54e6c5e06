#pragma once
// Name filters with wildcard patterns, as the agent's file and object selections use them.
//
//   MTF::Wildcard_Filter filter(exclusions, {}, '/', true);
//   if (!filter.is_include(vm_name, false)) ... excluded
//
// Pattern syntax: '*' matches any run of characters without the separator, "**" any run
// including it, '?' one character other than the separator, '\' takes the next character
// literally; everything else matches itself. A pattern matches the whole name.
#include <string>
#include <vector>

namespace MTF {

class Wildcard_Filter {
public:
  // excludes: names that match one of them are left out. includes: when not empty, a name must
  // also match one of them (directories excepted, see is_include). separator: the character
  // that '*' and '?' do not cross. case_sensitive: false compares ASCII letters in any case.
  Wildcard_Filter(std::vector<std::string> excludes, std::vector<std::string> includes,
                  char separator, bool case_sensitive);

  // False for a null name and for a name that matches an exclusion; otherwise true when there
  // are no inclusions, when one matches, or when the name is a directory (is_dir), which is
  // kept so that the names below it can be tested.
  bool is_include(const char* name, bool is_dir) const;

  // Whether `pattern` matches the whole of `name`.
  static bool match(const std::string& pattern, const std::string& name, char separator,
                    bool case_sensitive);

private:
  std::vector<std::string> excludes_;
  std::vector<std::string> includes_;
  char separator_;
  bool case_sensitive_;
};

} // namespace MTF
