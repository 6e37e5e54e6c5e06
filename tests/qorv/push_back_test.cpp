/*
 * Tests push_back, which appends a range's elements to a vector, reserving room first when given a
 * size hint, and returns that vector. The ranges come from JSON arrays filtered by get_obj or
 * get_str, and objects are turned into Records by load. Elements append in array order. If an
 * element throws, the elements before it stay appended.
 */
#include "backup/json_spirit/json_filter.h"
#include "backup/qorv/push_back.h"
#include "platform/json/json_parser.h"

#include <gtest/gtest.h>

#include <boost/range/adaptor/transformed.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json_spirit::Array;
using json_spirit::Object;

struct Record {
  std::string name;
};

Array parse_array(const char* text)
{
  json_spirit::Value v;
  EXPECT_TRUE(json_spirit::read(text, v)) << text;
  // A text that is not an array gives an empty Array; EXPECT_TRUE reports a parse failure without
  // stopping.
  return v.type() == json_spirit::array_type ? v.get_array() : Array();
}

// The element loader: a record needs its "name".
Record load(const Object& o) { return Record{json_spirit::object_get_str_or_throw(o, "name")}; }

std::vector<std::string> names(const std::vector<Record>& v)
{
  std::vector<std::string> out;
  for (const Record& r : v)
    out.push_back(r.name);
  return out;
}

TEST(Push_Back, appends_loaded_objects_after_reserving_the_hint)
{
  const Array arr = parse_array(R"([{"name": "a"}, 1, {"name": "b"}, "x"])");
  std::vector<Record> out{Record{"old"}};
  // get_obj skips 1 and "x", so only two Records follow "old".
  std::vector<Record>& same = push_back(out, arr | json_spirit::get_obj | boost::adaptors::transformed(load), arr.size());
  EXPECT_EQ(&out, &same);
  EXPECT_EQ((std::vector<std::string>{"old", "a", "b"}), names(out));
  EXPECT_GE(out.capacity(), 5u);  // 1 held + a hint of 4 (the whole array)

  std::vector<Record> few{Record{"1"}, Record{"2"}};
  const std::vector<Record> three{Record{"3"}, Record{"4"}, Record{"5"}};
  // 2 held plus a hint of 5 gives a capacity of at least 7, though only 3 elements are added.
  push_back(few, three, 5);
  EXPECT_EQ(5u, few.size());
  EXPECT_GE(few.capacity(), 7u);

  std::vector<Record> none;
  // A hint of 0 reserves nothing extra, but all elements are still appended.
  push_back(none, three, 0);
  EXPECT_EQ(3u, none.size());
}

TEST(Push_Back, a_failing_element_leaves_the_earlier_ones_appended)
{
  const Array arr = parse_array(R"([{"name": "a"}, {"name": "b"}, {"nom": "c"}, {"name": "d"}])");
  std::vector<Record> out;
  // The third object has no "name", so load throws there; "d" is never reached.
  EXPECT_THROW(push_back(out, arr | json_spirit::get_obj | boost::adaptors::transformed(load), arr.size()),
               std::exception);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), names(out));
}

TEST(Push_Back, without_a_hint_appends_strings_in_array_order)
{
  const Array exclusion = parse_array(R"(["vm-a", 3, "vm-b", {"x": 1}, "vm-c"])");
  std::vector<std::string> out{"kept"};
  // get_str keeps only the string elements; with no hint, nothing is reserved.
  push_back(out, exclusion | json_spirit::get_str);
  EXPECT_EQ((std::vector<std::string>{"kept", "vm-a", "vm-b", "vm-c"}), out);
}

} // namespace
