/*
 * Exercises the JSON extraction helpers. Chained extract_or_throw steps read members into typed
 * targets and throw on a missing or mismatched required key. checked wrappers refuse numbers out
 * of range, extract and object_get_or_default look values up without throwing, pextract follows
 * slash paths, and load_or_log turns a thrown step into a logged error and a false result. Each
 * test parses its input with parse_obj, then reads the targets back to see which steps wrote them.
 */
#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_load.h"
#include "platform/json/json_parser.h"
#include "testbed/fixtures/log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

// Returns an empty object when the text does not parse to an object, so the failed EXPECT is
// reported and later lookups simply find no members.
Object parse_obj(const char* text)
{
  Value v;
  EXPECT_TRUE(json_spirit::read(text, v)) << text;
  return v.type() == json_spirit::obj_type ? v.get_obj() : Object();
}

// Numbered 0 to 2 so that checked(color, 0, 2) below spans exactly its enumerators.
enum Color { RED = 0, GREEN = 1, BLUE = 2 };

TEST(Json_Extract, optional_keys_keep_their_value_and_required_keys_end_the_chain)
{
  const Object obj = parse_obj(R"({"present": 1})");

  std::string name = "default";
  int n = 0;
  // The optional step on an absent key leaves name as it was, and the required step on a present
  // key still writes n.
  json_spirit::extract_or_throw(obj)("missing", name, false)("present", n, true);
  EXPECT_EQ("default", name);
  EXPECT_EQ(1, n);

  n = 0;
  EXPECT_THROW(json_spirit::extract_or_throw(obj)("missing", name, true)("present", n, true),
               std::exception);
  EXPECT_EQ(0, n);  // the step after the failing one never ran

  // A member of another kind is missing for an optional step, an error for a required one.
  EXPECT_NO_THROW(json_spirit::extract_or_throw(obj)("present", name, false));
  EXPECT_EQ("default", name);
  EXPECT_THROW(json_spirit::extract_or_throw(obj)("present", name, true), std::exception);
}

TEST(Json_Extract, numbers_are_narrowed_to_the_target)
{
  const Object obj = parse_obj(R"({
    "u16": 65537, "i32": 4294967297, "seven": 7, "half": 2.5, "neg": -1,
    "u64": 18446744073709551615, "i64min": -9223372036854775808, "color": 2, "flag": true
  })");

  // The required and optional paths narrow the same way: 65537 in an unsigned short keeps only
  // 65537 - 65536 = 1.
  for (const bool required : {true, false}) {
    unsigned short us = 0;
    json_spirit::extract_or_throw(obj)("u16", us, required);
    EXPECT_EQ(1, us) << required;
  }
  int i = 0;
  // 4294967297 is 2^32 + 1, so keeping the low 32 bits gives 1.
  json_spirit::extract_or_throw(obj)("i32", i, true);
  EXPECT_EQ(1, i);

  double d = 0;
  // An integer member is taken into a double as its value, 7 to 7.0.
  json_spirit::extract_or_throw(obj)("seven", d, true);
  EXPECT_EQ(7.0, d);
  json_spirit::extract_or_throw(obj)("half", d, true);
  EXPECT_EQ(2.5, d);  // a real is taken as it is
  d = 0;
  json_spirit::extract_or_throw(obj)("half", d, false);
  EXPECT_EQ(2.5, d);

  unsigned long long u64 = 0;
  long long i64 = 0;
  // The extremes of both 64-bit kinds are read whole, with no narrowing.
  json_spirit::extract_or_throw(obj)("u64", u64, true)("i64min", i64, true);
  EXPECT_EQ(UINT64_MAX, u64);
  EXPECT_EQ(INT64_MIN, i64);

  // A negative number is no unsigned 64-bit value; a huge one no signed one.
  EXPECT_THROW(json_spirit::extract_or_throw(obj)("neg", u64, true), std::exception);
  EXPECT_THROW(json_spirit::extract_or_throw(obj)("u64", i64, true), std::exception);

  Color c = RED;
  bool flag = false;
  // An enum target takes the integer as its enumerator, 2 to BLUE, and a JSON bool fills a bool.
  json_spirit::extract_or_throw(obj)("color", c, true)("flag", flag, true);
  EXPECT_EQ(BLUE, c);
  EXPECT_TRUE(flag);
}

TEST(Json_Extract, pointer_targets_are_always_written)
{
  const Object obj = parse_obj(R"({"list": [1, 2], "sub": {"k": "v"}, "s": "text"})");
  // arr starts non-null, so the check below shows that an optional step on a missing key clears
  // the pointer.
  const Array* arr = &obj.at("list").get_array();
  const Object* sub = nullptr;
  const std::string* s = nullptr;
  json_spirit::extract_or_throw(obj)("missing", arr, false)("sub", sub, true)("s", s, false);
  EXPECT_EQ(nullptr, arr);
  ASSERT_NE(nullptr, sub);
  EXPECT_EQ("v", sub->at("k").get_str());
  ASSERT_NE(nullptr, s);
  EXPECT_EQ("text", *s);

  json_spirit::extract_or_throw(obj)("list", arr, true);
  ASSERT_NE(nullptr, arr);
  EXPECT_EQ(2u, arr->size());
  // A required pointer step whose member has another kind throws instead of clearing the pointer.
  EXPECT_THROW(json_spirit::extract_or_throw(obj)("s", arr, true), std::exception);

  Object mobj = obj;
  Array* marr = nullptr;
  // On a non-const object, extract yields a non-const pointer into that object, so the push below
  // grows the member itself.
  json_spirit::extract(mobj)("list", marr);
  ASSERT_NE(nullptr, marr);
  marr->push_back(Value(3));
  EXPECT_EQ(3u, mobj.at("list").get_array().size());
  EXPECT_EQ(marr, json_spirit::object_get_any_ptr<Array>(mobj, "list"));
  // A pointer lookup of the wrong kind gives null: sub holds an object, not an array.
  EXPECT_EQ(nullptr, json_spirit::object_get_any_ptr<const Array>(obj, "sub"));
}

TEST(Json_Extract, checked_numbers_are_refused_when_they_do_not_fit)
{
  const Object obj = parse_obj(R"({
    "ten_gib": 10737418240, "port": 7443, "big_port": 70000, "zero": 0, "neg": -1,
    "text": "7443"
  })");

  // 64-bit byte counts stay whole.
  unsigned long long bytes = 0;
  // checked with no bounds refuses only what the target type cannot hold, and 10737418240 fits in
  // 64 bits.
  json_spirit::extract_or_throw(obj)("ten_gib", json_spirit::checked(bytes), true);
  EXPECT_EQ(10737418240ULL, bytes);

  struct Case {
    const char* key;
    bool required;
    bool throws;
    unsigned short expect;  // the port afterwards
  };
  // Each case starts from port = 1, so an expect of 1 means the step wrote nothing, and every
  // refusal must name its key in the message.
  const Case cases[] = {
      {"port", true, false, 7443},
      {"port", false, false, 7443},
      {"big_port", true, true, 1},
      {"big_port", false, true, 1},  // present but out of range: refused on the optional path too
      {"neg", false, true, 1},
      {"zero", false, true, 1},      // below the given lower bound
      {"missing", false, false, 1},  // absent: the default stays
      {"missing", true, true, 1},
      {"text", false, false, 1},     // of another kind: as any optional step
      {"text", true, true, 1},
  };
  for (const Case& c : cases) {
    unsigned short port = 1;
    bool threw = false;
    try {
      json_spirit::extract_or_throw(obj)(c.key, json_spirit::checked(port, 1, 65535), c.required);
    } catch (const std::exception& e) {
      threw = true;
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.key)) << e.what();
    }
    EXPECT_EQ(c.throws, threw) << c.key << " required=" << c.required;
    EXPECT_EQ(c.expect, port) << c.key << " required=" << c.required;
  }

  // 10737418240 is above 4294967295, the largest unsigned int, so even an optional checked step
  // throws and the 5 stays.
  unsigned int u32 = 5;
  EXPECT_THROW(json_spirit::extract_or_throw(obj)("ten_gib", json_spirit::checked(u32), false),
               std::exception);
  EXPECT_EQ(5u, u32);
  Color color = RED;
  // 7443 lies outside the 0 to 2 bound, so the enum is refused and stays RED.
  EXPECT_THROW(json_spirit::extract_or_throw(obj)("port", json_spirit::checked(color, 0, 2), true),
               std::exception);
  EXPECT_EQ(RED, color);
}

TEST(Json_Extract, non_throwing_lookups_and_defaults)
{
  const Object obj = parse_obj(R"({"s": "text", "b": true, "n": 3, "big": 4294967296})");
  std::string s;
  bool b = false;
  int n = 0;
  unsigned int u = 9;
  size_t sz = 0;
  // Steps that miss or do not fit are passed over silently and the chain goes on: big is
  // 4294967296, one past the unsigned int range, and missing leaves n at 3.
  json_spirit::extract(obj)("s", s)("b", b)("n", n)("big", u)("n", sz)("missing", n);
  EXPECT_EQ("text", s);
  EXPECT_TRUE(b);
  EXPECT_EQ(3, n);
  EXPECT_EQ(9u, u);  // does not fit: unchanged
  EXPECT_EQ(3u, sz);

  // A member of another kind counts as absent, so the default comes back: s is a string, not a
  // bool.
  EXPECT_TRUE(json_spirit::object_get_or_default<bool>(obj, "s", true));
  EXPECT_FALSE(json_spirit::object_get_or_default<bool>(obj, "s", false));
  EXPECT_TRUE(json_spirit::object_get_or_default<bool>(obj, "b", false));
  // n is a number, so the string default is returned.
  EXPECT_EQ("dflt", json_spirit::object_get_or_default(obj, "n", "dflt"));
  EXPECT_EQ("text", json_spirit::object_get_or_default(obj, "s", "dflt"));
}

TEST(Json_Extract, pointer_steps_skip_paths_that_do_not_resolve)
{
  const Object obj = parse_obj(R"({"memory": {"quantityMB": 4096},
                                   "properties": {"bootFirmware": "UEFI"}})");
  int cpus = 2;
  int mem = 0;
  std::string boot;
  // Each path is resolved from the root through nested objects; /cpu is absent, so cpus keeps its
  // 2 and the later paths are still read.
  json_spirit::pextract(obj)("/cpu/quantity", cpus)("/memory/quantityMB", mem)(
      "/properties/bootFirmware", boot);
  EXPECT_EQ(2, cpus);
  EXPECT_EQ(4096, mem);
  EXPECT_EQ("UEFI", boot);
}

struct Storage_Row {
  std::string name;
  unsigned long long id = 0;
  // Returns false and logs the format, with the exception text in place of %s, when a step throws;
  // only name is required, so id may be absent.
  bool load(const Object& obj)
  {
    return json_spirit::load_or_log(
        "Failed to load FusionCompute_Storage_Base from JSON: %s\n",
        [&] { json_spirit::extract_or_throw(obj)("id", id, false)("name", name, true); });
  }
};

TEST(Json_Extract, a_loader_reports_the_missing_required_key_in_its_message)
{
  testbed::Log_Capture cap;
  Storage_Row row;
  // The row has id but no name, so the required name step throws and exactly one error line is
  // logged.
  EXPECT_FALSE(row.load(parse_obj(R"({"id": 12})")));
  ASSERT_EQ(1u, cap.lines().size());
  EXPECT_EQ(LM_ERROR, cap.lines()[0].priority);
  EXPECT_EQ("Failed to load FusionCompute_Storage_Base from JSON: key \"name\" not found\n",
            cap.lines()[0].text);
  EXPECT_EQ(12u, row.id);  // earlier steps are already written

  cap.clear();
  // With name present, the absent optional id raises no error, nothing is logged, and id keeps the
  // 12 from the earlier load.
  EXPECT_TRUE(row.load(parse_obj(R"({"name": "pool"})")));
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_EQ("pool", row.name);
}

} // namespace
