/*
 * Tests JSON_Pointer against one fixed document whose keys contain slashes, tildes and an empty
 * name, so the escape rules can be checked. resolve returns the address of a value inside the
 * given one, or null, and each path is tried on both the whole Value and its Object. get copies a
 * resolved value into a typed variable only when the kinds match. The last test checks that a
 * pointer built with its third argument true keeps its own copy of the path, and that the second
 * argument decides whether a failed lookup logs a debug line.
 */
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"
#include "platform/json/json_pointer.h"
#include "testbed/fixtures/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using json_spirit::JSON_Pointer;
using json_spirit::Value;

// One key holds '/', one holds '~', one is empty and one is the literal text ~1, so a pointer has
// to decode escapes exactly once to reach each of them.
const char* const document = R"({
  "memory": {"quantityMB": 2048},
  "rows": [{"id": 1}, {"id": 2}, "three"],
  "a/b": "slash",
  "m~n": "tilde",
  "": "empty key",
  "~1": "literal",
  "n": 5
})";

// Reads the fixed document afresh on every call; a read failure is recorded, and the test then
// goes on with a null Value.
Value doc()
{
  Value v;
  EXPECT_TRUE(json_spirit::read(document, v));
  return v;
}

// Array indices must be plain decimals inside the array, with no sign and no leading zero, and a
// bad or truncated escape resolves to nothing. Every case is also resolved through d.get_obj(),
// which must reach the very same address.
TEST(Json_Pointer, resolves_paths_by_the_usual_rules)
{
  const Value d = doc();
  struct Case {
    const char* path;
    const char* expect;  // the resolved value written as JSON, or null when unresolved
  };
  const Case cases[] = {
      {"", nullptr},  // the whole document, checked below
      {"/memory/quantityMB", "2048"},
      {"/rows/0/id", "1"},
      {"/rows/2", "\"three\""},
      {"/a~1b", "\"slash\""},
      {"/m~0n", "\"tilde\""},
      {"/~01", "\"literal\""},  // ~0 is decoded after ~1: "~01" is "~1", not "/"
      {"/", "\"empty key\""},
      {"/rows/3", nullptr},      // past the end
      {"/rows/-", nullptr},      // the slot after the last element names nothing to read
      {"/rows/01", nullptr},     // leading zero
      {"/rows/+1", nullptr},
      {"/rows/99999999999999999999999", nullptr},
      {"/n/x", nullptr},         // through a number
      {"/missing", nullptr},
      {"/m~2n", nullptr},        // bad escape
      {"/m~", nullptr},
      {"memory", nullptr},       // no leading slash
  };
  for (const Case& c : cases) {
    const JSON_Pointer p(c.path, false);
    const Value* const v = p.resolve(d);
    // The empty path names the root, so resolving it from the Value returns &d itself.
    if (c.path[0] == '\0') {
      EXPECT_EQ(&d, v);
      // A top-level object given as an Object has no value to stand for it.
      EXPECT_EQ(nullptr, p.resolve(d.get_obj()));
      continue;
    }
    if (c.expect == nullptr) {
      EXPECT_EQ(nullptr, v) << c.path;
      EXPECT_EQ(nullptr, p.resolve(d.get_obj())) << c.path;
    } else {
      ASSERT_NE(nullptr, v) << c.path;
      EXPECT_EQ(c.expect, json_spirit::write(*v)) << c.path;
      // This compares addresses, not values: both overloads must land on the same member inside d.
      EXPECT_EQ(v, p.resolve(d.get_obj())) << c.path;
    }
  }
}

// get returns false and leaves the target alone when no path is set, when the path does not
// resolve, or when the kinds differ.
TEST(Json_Pointer, get_leaves_values_alone_and_always_stores_pointers)
{
  const Value d = doc();
  const auto& obj = d.get_obj();
  JSON_Pointer p;
  int n = -1;
  EXPECT_FALSE(p.get(obj, n));  // no path yet
  EXPECT_EQ(-1, n);

  p.path("/memory/quantityMB", false);
  EXPECT_TRUE(p.get(obj, n));
  EXPECT_EQ(2048, n);

  std::string s = "keep";
  p.path("/cpu/quantity", false);
  EXPECT_FALSE(p.get(obj, n));
  EXPECT_FALSE(p.get(obj, s));
  EXPECT_EQ(2048, n);
  EXPECT_EQ("keep", s);
  p.path("/memory/quantityMB", false);
  EXPECT_FALSE(p.get(obj, s));  // of another kind
  EXPECT_EQ("keep", s);

  const json_spirit::Array* arr = &obj.at("rows").get_array();
  p.path("/memory", false);
  // /memory is an object, so this lookup fails, and for a pointer target a failure sets arr to
  // null instead of keeping the rows array it held.
  EXPECT_FALSE(p.get(obj, arr));
  EXPECT_EQ(nullptr, arr);
  p.path("/rows", false);
  EXPECT_TRUE(p.get(obj, arr));
  ASSERT_NE(nullptr, arr);
  EXPECT_EQ(3u, arr->size());
}

TEST(Json_Pointer, a_copied_path_outlives_its_text_and_logging_is_optional)
{
  const Value d = doc();
  std::string text = "/rows/1/id";
  // The text is overwritten right after construction, yet the lookup still finds /rows/1/id, which
  // is 2, because the third argument makes the pointer keep its own copy.
  JSON_Pointer p(text.c_str(), true, true);
  text.assign("/zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz");
  long long id = 0;
  EXPECT_TRUE(p.get(d, id));
  EXPECT_EQ(2, id);

  // Log_Capture collects log lines while it lives. With logging on, the failure adds a debug line
  // that quotes the path; with logging off, nothing is written.
  testbed::Log_Capture cap;
  p.path("/nowhere", true);
  EXPECT_FALSE(p.get(d, id));
  EXPECT_TRUE(cap.contains(LM_DEBUG, "JSON pointer \"/nowhere\" does not resolve"));
  JSON_Pointer quiet("/nowhere", false);
  cap.clear();
  EXPECT_FALSE(quiet.get(d, id));
  EXPECT_TRUE(cap.lines().empty());
}

} // namespace
