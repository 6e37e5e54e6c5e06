/*
 * Exercises the array filters and the emplace helper. Piping an array through get_obj or get_str
 * yields only the elements of that kind, by reference and in order. params_to_array replaces a
 * value with a one-element string array. compat_emplace inserts only under a free key, and when
 * the key is taken it leaves both the old value and the caller's moved-in argument alone.
 */
#include "backup/json_spirit/json_filter.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

// Returns an empty array when the text is not an array, after the failed EXPECT.
Array parse_array(const char* text)
{
  Value v;
  EXPECT_TRUE(json_spirit::read(text, v)) << text;
  return v.type() == json_spirit::array_type ? v.get_array() : Array();
}

TEST(Json_Filter, ranges_yield_only_elements_of_the_wanted_kind_in_order)
{
  // The object inside the nested array is not yielded: only top-level elements are looked at.
  const Array arr = parse_array(R"([1, {"n": 1}, "s", {}, null, "t", [{"nested": 1}]])");
  std::vector<std::string> objs;
  for (const Object& o : arr | json_spirit::get_obj)
    objs.push_back(json_spirit::write(o));
  EXPECT_EQ((std::vector<std::string>{"{\"n\":1}", "{}"}), objs);

  std::vector<std::string> strs;
  for (const std::string& s : arr | json_spirit::get_str)
    strs.push_back(s);
  EXPECT_EQ((std::vector<std::string>{"s", "t"}), strs);

  // The yielded references point into the array: nothing is copied.
  EXPECT_EQ(&arr[1].get_obj(), &*(arr | json_spirit::get_obj).begin());

  // An empty array and an array with no objects both give an empty range.
  for (const char* text : {"[]", "[1, 2, \"x\"]"}) {
    const Array none = parse_array(text);
    const auto r = none | json_spirit::get_obj;
    EXPECT_TRUE(r.begin() == r.end()) << text;
  }
}

TEST(Json_Filter, objects_of_a_mutable_array_change_in_place)
{
  Array arr = parse_array(R"([{"id": 1}, 7, {"id": 2}])");
  // Through a non-const array the filter yields Object&, so members added here land in the array
  // itself.
  for (Object& o : arr | json_spirit::get_obj)
    o["seen"] = Value(true);
  EXPECT_EQ("[{\"id\":1,\"seen\":true},7,{\"id\":2,\"seen\":true}]", json_spirit::write(arr));
}

TEST(Json_Filter, params_to_array_makes_a_one_element_array)
{
  Value v(Object{{"old", Value(1)}});
  // The old object is replaced outright, not wrapped.
  json_spirit::params_to_array(v, std::string("vm-1 failed"));
  EXPECT_EQ("[\"vm-1 failed\"]", json_spirit::write(v));
}

// Counts its destructions into an outside int, so the test can see whether compat_emplace let go
// of an object.
struct Tracked {
  explicit Tracked(int& destroyed) : destroyed_(destroyed) {}
  ~Tracked() { ++destroyed_; }
  int& destroyed_;
};

TEST(Json_Filter, emplacing_a_taken_key_keeps_the_old_value_and_the_caller_keeps_its_object)
{
  Object query;
  query["pool_uuid"] = Value("first");
  // A taken key returns false together with an iterator to the member already there.
  auto r = json_spirit::compat_emplace(query, "pool_uuid", std::string("second"));
  EXPECT_FALSE(r.second);
  EXPECT_EQ("first", r.first->second.get_str());
  EXPECT_TRUE(json_spirit::compat_emplace(query, "other", std::string("x")).second);

  int destroyed = 0;
  std::map<std::string, std::shared_ptr<Tracked>> disks;
  auto first = std::make_unique<Tracked>(destroyed);
  Tracked* const first_raw = first.get();
  // A unique_ptr is accepted into a map of shared_ptr, and the map then holds the same object.
  EXPECT_TRUE(json_spirit::compat_emplace(disks, "disk-0", std::move(first)).second);
  EXPECT_EQ(first_raw, disks["disk-0"].get());

  auto second = std::make_unique<Tracked>(destroyed);
  const auto r2 = json_spirit::compat_emplace(disks, "disk-0", std::move(second));
  EXPECT_FALSE(r2.second);
  EXPECT_EQ(first_raw, r2.first->second.get());
  // Not destroyed behind the caller's back: it is still the caller's to keep or drop.
  EXPECT_EQ(0, destroyed);
  ASSERT_NE(nullptr, second);  // NOLINT: not moved from, by contract
  // Only this reset destroys the second object, which shows the map never took it.
  second.reset();
  EXPECT_EQ(1, destroyed);
}

} // namespace
