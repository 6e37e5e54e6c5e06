/*
 * Decides whether a name passes lists of exclusion and inclusion wildcard patterns. tokenize turns
 * each pattern into tokens, and match tests them against the whole name, keeping one row of
 * booleans per token. is_include tries the exclusions first, so an exclusion wins over a matching
 * inclusion.
 */
#include "platform/runtime/wildcard_filter.h"

#include <cstddef>
#include <utility>

namespace MTF {

namespace {

enum Token_Kind { LITERAL, ANY_ONE, STAR, DOUBLE_STAR };

struct Token {
  Token_Kind kind;
  char c;
};

std::vector<Token> tokenize(const std::string& pattern)
{
  std::vector<Token> out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A trailing backslash with nothing after it falls through to the last branch and matches a
    // backslash.
    if (c == '\\' && i + 1 < pattern.size()) {
      out.push_back({LITERAL, pattern[++i]});
    } else if (c == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        ++i;
        out.push_back({DOUBLE_STAR, 0});
      } else {
        out.push_back({STAR, 0});
      }
      // Further stars add nothing.
      while (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        ++i;
        out.back().kind = DOUBLE_STAR;
      }
    } else if (c == '?') {
      out.push_back({ANY_ONE, 0});
    } else {
      out.push_back({LITERAL, c});
    }
  }
  return out;
}

char fold(char c, bool case_sensitive)
{
  // Only ASCII letters fold; every other byte compares as it is.
  if (!case_sensitive && c >= 'A' && c <= 'Z')
    return static_cast<char>(c - 'A' + 'a');
  return c;
}

} // namespace

Wildcard_Filter::Wildcard_Filter(std::vector<std::string> excludes,
                                 std::vector<std::string> includes, char separator,
                                 bool case_sensitive)
  : excludes_(std::move(excludes)),
    includes_(std::move(includes)),
    separator_(separator),
    case_sensitive_(case_sensitive)
{
}

bool Wildcard_Filter::is_include(const char* name, bool is_dir) const
{
  if (name == nullptr)
    return false;
  const std::string n(name);
  for (const std::string& p : excludes_)
    if (match(p, n, separator_, case_sensitive_))
      return false;
  if (includes_.empty() || is_dir)
    return true;
  for (const std::string& p : includes_)
    if (match(p, n, separator_, case_sensitive_))
      return true;
  return false;
}

// One row per pattern token, one column per name prefix: row[j] tells whether the tokens so
// far match the first j characters. Time is the product of the lengths, never exponential.
bool Wildcard_Filter::match(const std::string& pattern, const std::string& name, char separator,
                            bool case_sensitive)
{
  const std::vector<Token> tokens = tokenize(pattern);
  const std::size_t n = name.size();
  std::vector<char> prev(n + 1, 0);
  std::vector<char> cur(n + 1, 0);
  prev[0] = 1;
  for (const Token& t : tokens) {
    // Only a star can match zero characters, so only a star row carries the empty prefix forward.
    cur[0] = (t.kind == STAR || t.kind == DOUBLE_STAR) ? prev[0] : 0;
    for (std::size_t j = 1; j <= n; ++j) {
      const char c = name[j - 1];
      switch (t.kind) {
      case LITERAL:
        cur[j] = prev[j - 1] && fold(c, case_sensitive) == fold(t.c, case_sensitive);
        break;
      case ANY_ONE:
        cur[j] = prev[j - 1] && c != separator;
        break;
      case STAR:
        // A star either matches nothing here (prev[j]) or extends its own run by one non-separator
        // character. Example: "a*" against "ab/c" with '/' gives the star row 0,1,1,0,0, so there
        // is no match; "a**" ends that row in 1.
        cur[j] = prev[j] || (cur[j - 1] && c != separator);
        break;
      case DOUBLE_STAR:
        cur[j] = prev[j] || cur[j - 1];
        break;
      }
    }
    prev.swap(cur);
  }
  return prev[n] != 0;
}

} // namespace MTF
