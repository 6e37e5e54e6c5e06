// Wildcard name filters: the pattern syntax, the separator, letter case, and the exclusion and
// inclusion lists as the backup job's VM exclusion uses them.
#include "platform/runtime/wildcard_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using MTF::Wildcard_Filter;

TEST(Wildcard_Filter, patterns_match_whole_names)
{
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"web01", "web01", true},
      {"web01", "web011", false},
      {"web", "web01", false},
      {"web*", "web01", true},
      {"web*", "web", true},
      {"*01", "web01", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"w?b*", "wab-9", true},
      {"w?b*", "wb", false},
      {"*-test-*", "db-test-02", true},
      {"*-test-*", "db-prod-02", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      // '*' and '?' stop at the separator, "**" crosses it.
      {"dc/*", "dc/web", true},
      {"dc/*", "dc/eu/web", false},
      {"dc/**", "dc/eu/web", true},
      {"dc?web", "dc/web", false},
      {"*web", "dc/web", false},
      {"**web", "dc/web", true},
      // A backslash takes the next character literally.
      {"web\\*", "web*", true},
      {"web\\*", "web01", false},
      {"\\?", "?", true},
      {"\\?", "a", false},
      // Letter case counts.
      {"WEB*", "web01", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Wildcard_Filter::match(c.pattern, c.name, '/', true), c.match)
        << '"' << c.pattern << "\" on \"" << c.name << '"';
  EXPECT_TRUE(Wildcard_Filter::match("WEB*", "web01", '/', false));
  EXPECT_FALSE(Wildcard_Filter::match("WEB*", "wxb01", '/', false));
}

TEST(Wildcard_Filter, long_names_with_many_stars_match_in_polynomial_time)
{
  // A backtracking matcher takes exponential time here; this one answers at once.
  const std::string name(5000, 'a');
  EXPECT_FALSE(Wildcard_Filter::match("*a*a*a*a*a*a*a*a*a*a*b", name, '/', true));
  EXPECT_TRUE(Wildcard_Filter::match("*a*a*a*a*a*a*a*a*a*a*", name, '/', true));
}

TEST(Wildcard_Filter, exclusions_and_inclusions)
{
  const Wildcard_Filter none({}, {}, '/', true);
  EXPECT_TRUE(none.is_include("anything", false));
  EXPECT_TRUE(none.is_include("", false));
  EXPECT_FALSE(none.is_include(nullptr, false));

  // As the backup job builds it: exclusions only.
  const Wildcard_Filter exclusion({"tmp-*", "db0?"}, {}, '/', true);
  struct Case {
    const char* name;
    bool included;
  } cases[] = {{"tmp-1", false}, {"tmp", true}, {"db01", false}, {"db1", true},
               {"web", true},    {"TMP-1", true}};
  for (const Case& c : cases)
    EXPECT_EQ(exclusion.is_include(c.name, false), c.included) << c.name;

  const Wildcard_Filter both({"*-old"}, {"web*"}, '/', true);
  EXPECT_TRUE(both.is_include("web1", false));
  EXPECT_FALSE(both.is_include("web-old", false));
  EXPECT_FALSE(both.is_include("db1", false));
  // A directory is kept for what lies below it, unless excluded.
  EXPECT_TRUE(both.is_include("db1", true));
  EXPECT_FALSE(both.is_include("x-old", true));
}

} // namespace
