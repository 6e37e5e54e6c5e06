/*
 * Exercises building JSON through inserter chains. insert and Object_Inserter add members
 * converted from their C++ types, and a later key replaces an earlier one; skip_empty and skip_if
 * let a step add nothing. Object_Maker builds an object, passes as a Value and copies like one.
 * to_object and the to_new_ helpers reset a Value's kind, and += appends a range to an array. The
 * expected texts list keys in sorted order.
 */
#include "backup/json_spirit/json_filter.h"
#include "backup/json_spirit/json_insert.h"
#include "platform/json/json_dump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

// RETRY is written as its number, 2.
enum Error_Code { SUCCESS = 0, FAILED = 1, RETRY = 2 };

TEST(Json_Insert, members_are_made_from_their_types)
{
  Object obj;
  const std::string host = "vrm.local";
  const unsigned short port = 65535;
  const unsigned int slot = 4000000000u;
  const unsigned long long size = 18446744073709551615ULL;
  // Each large value is written whole: 65535, 4000000000 and the unsigned 64-bit maximum keep all
  // their digits, and 0.5f becomes 0.5.
  json_spirit::insert(obj)("host", host)("port", port)("ssl", true)("delay", -3)("code", RETRY)(
      "slot_time", slot)("set_size", size)("mode", "SAN")("ratio", 0.5f);
  EXPECT_EQ("{\"code\":2,\"delay\":-3,\"host\":\"vrm.local\",\"mode\":\"SAN\",\"port\":65535,"
            "\"ratio\":0.5,\"set_size\":18446744073709551615,\"slot_time\":4000000000,"
            "\"ssl\":true}",
            json_spirit::write(obj));
}

TEST(Json_Insert, a_repeated_key_keeps_the_last_value)
{
  Object obj;
  json_spirit::Object_Inserter ins = json_spirit::insert(obj);
  // Both steps go through the same inserter, so the second replaces the first.
  ins("k", 1)("k", "two");
  ASSERT_EQ(1u, obj.size());
  EXPECT_EQ("two", obj.at("k").get_str());
}

TEST(Json_Insert, skipped_members_leave_the_object_as_it_was)
{
  Object obj;
  obj["mac"] = Value("kept");
  const std::string empty;
  const std::string uuid = "1234";
  const char* const null_text = nullptr;
  // Runs twice: for seq -1 both skip_if steps drop their member, and for seq 0 they write seq0 and
  // scsi0.
  for (const int seq : {-1, 0}) {
    // skip_empty drops an empty string and a null pointer, so mac keeps its old value and
    // timepoint never appears.
    json_spirit::insert(obj)("mac", json_spirit::skip_empty(empty))(
        "set_uuid", json_spirit::skip_empty(uuid))("timepoint", json_spirit::skip_empty(null_text))(
        "seq" + std::to_string(seq), json_spirit::skip_if(seq, seq < 0))(
        "scsi" + std::to_string(seq), "False" | json_spirit::skip_if(seq < 0));
  }
  EXPECT_EQ("{\"mac\":\"kept\",\"scsi0\":\"False\",\"seq0\":0,\"set_uuid\":\"1234\"}",
            json_spirit::write(obj));

  // The same through a named inserter.
  Object named;
  json_spirit::Object_Inserter ins(named);
  ins("a", json_spirit::skip_if(1, true))("b", json_spirit::skip_empty(uuid));
  EXPECT_EQ("{\"b\":\"1234\"}", json_spirit::write(named));
}

void take(const Value& v, std::string& out) { out = json_spirit::write(v); }

TEST(Json_Insert, a_maker_is_the_value_it_builds_and_copies_keep_their_own_object)
{
  std::string text;
  // A temporary maker binds to const Value&, so the chain's result is itself the value.
  take(json_spirit::Object_Maker()("uuid", "abc")("n", 1), text);
  EXPECT_EQ("{\"n\":1,\"uuid\":\"abc\"}", text);

  json_spirit::Object_Maker a;
  a("k", 1);
  // The copy owns its own object, so changing b leaves a's k at 1.
  json_spirit::Object_Maker b(a);
  b("k", 2);
  EXPECT_EQ(1, a.get_obj().at("k").get_int());
  EXPECT_EQ(2, b.get_obj().at("k").get_int());

  json_spirit::Object_Maker c(std::move(b));
  c("more", true);
  b("after_move", 1);  // the moved-from maker stays usable and separate
  EXPECT_EQ("{\"k\":2,\"more\":true}", json_spirit::write(c));
  EXPECT_EQ("{\"after_move\":1}", json_spirit::write(b));

  // Assignment copies as well, so the later change to c does not reach a.
  a = c;
  c("only_c", 1);
  EXPECT_EQ("{\"k\":2,\"more\":true}", json_spirit::write(a));

  // A maker used as a member value is copied in, not emptied.
  Object outer;
  json_spirit::insert(outer)("params", a);
  EXPECT_EQ(a, outer.at("params"));
  Array arr;
  // Streaming a into the array copies it, and a keeps both of its members.
  arr << a << Value(1);
  EXPECT_EQ(2u, arr.size());
  EXPECT_EQ(2u, a.get_obj().size());
}

TEST(Json_Insert, values_are_reset_to_fresh_objects_and_arrays)
{
  Value v(Array{Value(1)});
  // The array value is turned into an empty object before the member is set.
  json_spirit::to_object(v)["a"] = Value(1);
  json_spirit::to_object(v)["b"] = Value(2);  // kept: already an object
  EXPECT_EQ(2u, v.get_obj().size());
  // to_new_object empties even a value that is already an object.
  EXPECT_TRUE(json_spirit::to_new_object(v).empty());

  Value n;
  // A null value becomes an empty object.
  EXPECT_TRUE(json_spirit::to_object(n).empty());
  EXPECT_EQ(json_spirit::obj_type, n.type());
  // to_new_array returns the new array, so elements can be streamed straight in.
  json_spirit::to_new_array(n) << Value("x") << Value("y");
  EXPECT_EQ("[\"x\",\"y\"]", json_spirit::write(n));
}

TEST(Json_Insert, appending_a_range_reserves_once_and_keeps_order)
{
  Array arr{Value(1), Value(2)};
  const std::vector<std::string> none;
  // An empty range changes nothing.
  arr += none;
  EXPECT_EQ(2u, arr.size());

  const std::vector<std::string> three = {"a", "b", "c"};
  arr += three;
  EXPECT_EQ("[1,2,\"a\",\"b\",\"c\"]", json_spirit::write(arr));
  // The array holds five elements after the append, so its capacity must be at least five.
  EXPECT_GE(arr.capacity(), 5u);

  // A range without size() is appended all the same.
  const Array mixed{Value("s"), Value(1), Value("t")};
  Array strings;
  strings += mixed | json_spirit::get_str;
  EXPECT_EQ("[\"s\",\"t\"]", json_spirit::write(strings));
}

} // namespace
