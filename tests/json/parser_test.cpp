/*
 * Tests the JSON reader and writer. Texts must read and write back byte for byte, and numbers must
 * keep their integer or real kind at the 64-bit edges. Malformed input must fail with a message
 * and leave the target value untouched. Nesting is limited, a repeated key keeps its last value,
 * and the event interface that read drives is checked directly. The JSON_Dump tests check that
 * secure strings are masked unless asked for, that non-finite reals become null, and that reals
 * round-trip through their shortest text. parse_ok is the shared helper that reads a text and
 * flags a failure without stopping the test.
 */
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

// Reads text into a fresh Value and records a non-fatal failure carrying the reader's message when
// read returns false, so the test goes on with whatever the Value then holds.
Value parse_ok(const std::string& text)
{
  Value v;
  std::string error;
  EXPECT_TRUE(json_spirit::read(text, v, &error)) << text << ": " << error;
  return v;
}

TEST(Json_Parser, texts_read_and_write_back_unchanged)
{
  // Compact texts in the dumper's own form: keys in byte order, no blanks.
  const char* const texts[] = {
      "{}",
      "[]",
      "null",
      "true",
      "{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"e\"}}",
      "[0,-1,9223372036854775807,-9223372036854775808,18446744073709551615]",
      "[0.1,-2.5,1e+300,5e-324,7.0]",
      "\"tab\\tnl\\nquote\\\"back\\\\ctl\\u0001del\\u007f\"",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      "{\"A\":1,\"B\":2,\"a\":3,\"\xc3\xa9\":4}",
  };
  for (const char* t : texts) {
    const Value v = parse_ok(t);
    EXPECT_EQ(t, json_spirit::write(v)) << t;
    Value again;
    // ASSERT stops at the first text whose written form no longer reads, since comparing against
    // an unread value would prove nothing; the equality after it checks Value comparison as well
    // as the writer.
    ASSERT_TRUE(json_spirit::read(json_spirit::write(v), again)) << t;
    EXPECT_EQ(v, again) << t;
  }
}

// Integers from INT64_MIN to UINT64_MAX stay integers, and one past either end falls back to real.
// A decimal point or an exponent makes a real even when the value is whole, as 7.0 and 1E2 show.
TEST(Json_Parser, numbers_keep_their_kind_and_exact_value)
{
  // uint64 is what is_uint64 must report, which is true only for the two texts above INT64_MAX.
  struct Case {
    const char* text;
    json_spirit::Value_type type;
    bool uint64;
  };
  const Case cases[] = {
      {"9223372036854775807", json_spirit::int_type, false},
      {"9223372036854775808", json_spirit::int_type, true},  // above INT64_MAX: still exact
      {"18446744073709551615", json_spirit::int_type, true},
      {"18446744073709551616", json_spirit::real_type, false},  // above UINT64_MAX
      {"-9223372036854775808", json_spirit::int_type, false},
      {"-9223372036854775809", json_spirit::real_type, false},
      {"-0", json_spirit::int_type, false},
      {"7.0", json_spirit::real_type, false},
      {"1E2", json_spirit::real_type, false},
  };
  for (const Case& c : cases) {
    const Value v = parse_ok(c.text);
    EXPECT_EQ(c.type, v.type()) << c.text;
    EXPECT_EQ(c.uint64, v.is_uint64()) << c.text;
  }
  // 9223372036854775808 is INT64_MAX + 1, so it can come back exactly only through get_uint64,
  // while the negative edge must come back exactly through get_int64.
  EXPECT_EQ(9223372036854775808ULL, parse_ok("9223372036854775808").get_uint64());
  EXPECT_EQ(std::numeric_limits<long long>::min(), parse_ok("-9223372036854775808").get_int64());
  EXPECT_DOUBLE_EQ(100.0, parse_ok("1E2").get_real());
}

// Each run starts the target as the string "before", so the test can tell that a failed read
// leaves no partial result; read must also fill the error string.
TEST(Json_Parser, bad_texts_fail_with_a_reason_and_leave_the_target_alone)
{
  // Covers empty and blank input, truncated or misplaced punctuation, single quotes, trailing data
  // after a complete value, a leading zero, invalid UTF-8, unknown escapes, non-string keys and
  // exponents past the double range.
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "{\"a\":}",
      "{\"a\" 1}",
      "[1,]",
      "{'a':1}",
      "nul",
      "[1] 2",
      "{\"a\":1}}",
      "01",
      "\"\xff\xfe\"",        // not UTF-8
      "\"unterminated",
      "[\"\\x41\"]",         // no such escape
      "{1:2}",
      "1e999",               // beyond a double: no value to stand for it
      "[-1e400]",
  };
  for (const std::string& text : cases) {
    Value v("before");
    std::string error;
    EXPECT_FALSE(json_spirit::read(text, v, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(Value("before"), v) << text;
  }
}

// Underflow is treated unlike 1e999: the value rounds to a real zero and the read succeeds, so
// only overflow is an error.
TEST(Json_Parser, numbers_below_the_smallest_double_read_as_zero)
{
  for (const char* text : {"1e-400", "-1e-400", "0.5e-330"}) {
    const Value v = parse_ok(text);
    ASSERT_EQ(json_spirit::real_type, v.type()) << text;
    // EXPECT_EQ compares with ==, and -0.0 == 0.0, so the negative case passes whether or not the
    // sign is kept.
    EXPECT_EQ(0.0, v.get_real()) << text;
  }
}

// With max_levels set to 3, the accepted text would be "[[[]]]" and the refused one "[[[[]]]]";
// the error for the deeper one must mention nesting.
TEST(Json_Parser, nesting_is_bounded)
{
  const int max = json_spirit::JSON_Parser::max_levels;
  const std::string ok = std::string(max, '[') + std::string(max, ']');
  Value v;
  EXPECT_TRUE(json_spirit::read(ok, v));

  const std::string deep = std::string(max + 1, '[') + std::string(max + 1, ']');
  std::string error;
  EXPECT_FALSE(json_spirit::read(deep, v, &error));
  EXPECT_NE(std::string::npos, error.find("nesting")) << error;

  // Far deeper input fails the same way, without exhausting the stack.
  const std::string huge = std::string(1000000, '[');
  // Only false is checked here, not the message, because this input is also unterminated.
  EXPECT_FALSE(json_spirit::read(huge, v, &error));
}

// With "k":1 followed by "k":"two", the object ends with size 1 and the member holds the string.
TEST(Json_Parser, a_repeated_key_keeps_the_last_value)
{
  const Value v = parse_ok("{\"k\":1,\"k\":\"two\"}");
  ASSERT_EQ(1u, v.get_obj().size());
  EXPECT_EQ("two", v.get_obj().at("k").get_str());
}

// Drives JSON_Parser by hand with the callbacks read would issue. levels counts the open
// containers, and key reports the latest key of the innermost open object, even after an array is
// opened beneath it.
TEST(Json_Parser, events_track_the_key_and_the_depth)
{
  json_spirit::JSON_Parser p;
  EXPECT_EQ(0, p.levels());
  ASSERT_TRUE(p.start_map());
  EXPECT_EQ(1, p.levels());
  ASSERT_TRUE(p.map_key("disks", 5));
  EXPECT_EQ("disks", p.key());
  ASSERT_TRUE(p.start_array());
  EXPECT_EQ(2, p.levels());
  EXPECT_EQ("disks", p.key());  // the innermost open object's key
  ASSERT_TRUE(p.number("12", 2));
  ASSERT_TRUE(p.start_map());
  ASSERT_TRUE(p.map_key("size", 4));
  EXPECT_EQ("size", p.key());
  // The largest unsigned 64-bit value passes through the event path and is written back as an
  // exact integer in the final text.
  ASSERT_TRUE(p.number("18446744073709551615", 20));
  ASSERT_TRUE(p.end_map());
  ASSERT_TRUE(p.end_array());
  ASSERT_TRUE(p.map_key("ok", 2));
  ASSERT_TRUE(p.boolean(true));
  ASSERT_TRUE(p.end_map());
  EXPECT_EQ(0, p.levels());
  EXPECT_EQ("{\"disks\":[12,{\"size\":18446744073709551615}],\"ok\":true}",
            json_spirit::write(p.result()));

  // Events out of order are refused, not guessed at.
  json_spirit::JSON_Parser q;
  // A fresh parser has no open object, so closing one or giving a key fails. Inside an array,
  // end_map does not match, and "1x" is not a number.
  EXPECT_FALSE(q.end_map());
  EXPECT_FALSE(q.map_key("k", 1));
  ASSERT_TRUE(q.start_array());
  EXPECT_FALSE(q.end_map());
  EXPECT_FALSE(q.number("1x", 2));
}

// JSON_Dump(v, false) writes the secure string as asterisks, while JSON_Dump(v, true) and
// json_spirit::write both write its text; infinity and NaN become null. Keys come out in byte
// order, which is why "nan" comes first.
TEST(Json_Dump, masks_secure_strings_unless_asked_and_writes_non_finite_as_null)
{
  Object o;
  o["user"] = Value("admin");
  o["password"] = Value(json_spirit::Secure_String("s3cret"));
  o["ratio"] = Value(std::numeric_limits<double>::infinity());
  o["nan"] = Value(std::nan(""));
  const Value v(o);

  const std::string masked = JSON_Dump(v, false).c_str();
  EXPECT_EQ(std::string::npos, masked.find("s3cret")) << masked;
  EXPECT_EQ("{\"nan\":null,\"password\":\"******\",\"ratio\":null,\"user\":\"admin\"}", masked);
  EXPECT_EQ("{\"nan\":null,\"password\":\"s3cret\",\"ratio\":null,\"user\":\"admin\"}",
            std::string(JSON_Dump(v, true).c_str()));
  EXPECT_NE(std::string::npos, json_spirit::write(v).find("s3cret"));
  // The one-argument JSON_Dump of the Value and of the Object it wraps must give the same text.
  EXPECT_EQ(std::string(JSON_Dump(v).c_str()), JSON_Dump(o).str());
}

// Each value must read back as an equal real, including negative zero, a subnormal and the largest
// double. Because == is used, -0.0 is checked only by value and not by sign. 0.1 must be written
// as "0.1" rather than as a longer expansion that also reads back.
TEST(Json_Dump, reals_use_the_shortest_text_that_reads_back_the_same)
{
  const double values[] = {0.1, 1.0 / 3.0, 123456789.125, -0.0, 1e-310,
                           std::numeric_limits<double>::max()};
  for (const double d : values) {
    const std::string text = json_spirit::write(Value(d));
    Value back;
    ASSERT_TRUE(json_spirit::read(text, back)) << text;
    ASSERT_EQ(json_spirit::real_type, back.type()) << text;
    EXPECT_EQ(d, back.get_real()) << text;
  }
  EXPECT_EQ("0.1", json_spirit::write(Value(0.1)));
}

} // namespace
