/*
 * Tests json_spirit::Value and Secure_String. For Value it covers the fixed kind numbers and which
 * constructor gives which kind, getters that throw on a wrong kind or an out-of-range number,
 * exact 64-bit integers, deep copies, assignment from the value's own member, and the object_get
 * helpers with their throwing forms. The Secure_String tests build the string inside a local byte
 * array with placement new, so they can search that storage for the text after destruction, a move
 * and an assignment. A last test checks secure_memset.
 */
#include "platform/json/json_spirit_value.h"
#include "platform/security/secure_memset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Secure_String;
using json_spirit::Value;

// Pins each kind's number. A null const char* builds a null value rather than an empty string, and
// unsigned and long arguments both yield int_type.
TEST(Json_Value, kinds_have_their_fixed_numbers)
{
  EXPECT_EQ(0, json_spirit::obj_type);
  EXPECT_EQ(1, json_spirit::array_type);
  EXPECT_EQ(2, json_spirit::str_type);
  EXPECT_EQ(3, json_spirit::secure_str_type);
  EXPECT_EQ(4, json_spirit::bool_type);
  EXPECT_EQ(5, json_spirit::int_type);
  EXPECT_EQ(6, json_spirit::real_type);
  EXPECT_EQ(7, json_spirit::null_type);

  EXPECT_EQ(json_spirit::null_type, Value().type());
  EXPECT_EQ(json_spirit::null_type, Value::null.type());
  EXPECT_EQ(json_spirit::bool_type, Value(true).type());
  EXPECT_EQ(json_spirit::int_type, Value(1u).type());
  EXPECT_EQ(json_spirit::int_type, Value(1L).type());
  EXPECT_EQ(json_spirit::real_type, Value(1.5).type());
  EXPECT_EQ(json_spirit::str_type, Value("x").type());
  EXPECT_EQ(json_spirit::null_type, Value(static_cast<const char*>(nullptr)).type());
  EXPECT_EQ(json_spirit::secure_str_type, Value(Secure_String("pw")).type());
  EXPECT_EQ(json_spirit::obj_type, Value(Object()).type());
  EXPECT_EQ(json_spirit::array_type, Value(Array()).type());
}

// Each getter checks the kind and throws on a mismatch. get_str also accepts a secure string, and
// get_real accepts an integer, turning 3 into 3.0, although get_int64 refuses a real.
TEST(Json_Value, getters_of_another_kind_throw_std_exceptions)
{
  const Value s("text");
  EXPECT_THROW(s.get_obj(), std::exception);
  EXPECT_THROW(s.get_array(), std::exception);
  EXPECT_THROW(s.get_bool(), std::exception);
  EXPECT_THROW(s.get_int64(), std::exception);
  EXPECT_THROW(Value(1.5).get_int64(), std::exception);  // reals are not integers
  EXPECT_THROW(Value().get_str(), std::exception);
  EXPECT_EQ("text", s.get_str());
  EXPECT_EQ("pw", Value(Secure_String("pw")).get_str());
  EXPECT_DOUBLE_EQ(3.0, Value(3).get_real());
}

// Integers keep all 64 bits whether they are built signed or unsigned, and is_uint64 reports the
// unsigned form. A non-negative signed value can be read as unsigned, as INT64_MAX shows.
TEST(Json_Value, integers_stay_exact_in_64_bits)
{
  const std::uint64_t umax = std::numeric_limits<std::uint64_t>::max();
  const std::int64_t imin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t imax = std::numeric_limits<std::int64_t>::max();

  EXPECT_EQ(umax, Value(static_cast<unsigned long long>(umax)).get_uint64());
  EXPECT_TRUE(Value(static_cast<unsigned long long>(umax)).is_uint64());
  EXPECT_EQ(imin, Value(static_cast<long long>(imin)).get_int64());
  EXPECT_EQ(imax, Value(static_cast<long long>(imax)).get_int64());
  EXPECT_EQ(static_cast<std::uint64_t>(imax), Value(static_cast<long long>(imax)).get_uint64());

  // A number the type asked for cannot hold is refused, not reinterpreted.
  EXPECT_THROW(Value(static_cast<unsigned long long>(umax)).get_int64(), std::exception);
  // -1 has no unsigned form, so get_uint64 and get_uint throw instead of returning the wrapped
  // maximum. INT64_MAX is too large for int, so get_int throws, while INT_MIN fits exactly.
  EXPECT_THROW(Value(-1).get_uint64(), std::exception);
  EXPECT_THROW(Value(static_cast<long long>(imax)).get_int(), std::exception);
  EXPECT_THROW(Value(-1).get_uint(), std::exception);
  EXPECT_EQ(std::numeric_limits<int>::min(), Value(std::numeric_limits<int>::min()).get_int());

  // Equal numbers are equal whatever type built them.
  EXPECT_EQ(Value(5), Value(5ULL));
  // Equality compares numeric value across signed and unsigned storage, so 5u equals 5LL. -1 and
  // UINT64_MAX still differ although they share bits, and an integer never equals a real of the
  // same value.
  EXPECT_EQ(Value(5u), Value(5LL));
  EXPECT_NE(Value(-1), Value(static_cast<unsigned long long>(umax)));
  EXPECT_NE(Value(1), Value(1.0));
}

// A Value copy duplicates nested objects, so a change made under b leaves a's inner "k" as "v".
TEST(Json_Value, copies_are_deep_and_assignment_from_an_inner_value_is_safe)
{
  Object inner;
  inner["k"] = Value("v");
  Object outer;
  outer["inner"] = Value(inner);
  outer["list"] = Value(Array{Value(1), Value("two")});
  Value a(outer);

  Value b(a);
  b.get_obj()["inner"].get_obj()["k"] = Value("changed");
  EXPECT_EQ("v", a.get_obj().at("inner").get_obj().at("k").get_str());

  // The source lives inside the target: both forms must read it before replacing the target.
  Value c(a);
  // c is assigned one of its own members; the member's content has to be taken before c's object
  // is released, or the assignment would read freed storage.
  c = c.get_obj().at("inner");
  EXPECT_EQ(Value(inner), c);
  Value d(a);
  // The move has the same hazard: the "list" array is moved out of d's own object, leaving d as
  // that two-element array.
  d = std::move(d.get_obj()["list"]);
  ASSERT_EQ(json_spirit::array_type, d.type());
  EXPECT_EQ(2u, d.get_array().size());

  Value moved(std::move(a));
  EXPECT_TRUE(a.is_null());  // NOLINT: a moved-from value is null
  EXPECT_EQ(json_spirit::obj_type, moved.type());
}

// The non-throwing object_get returns false and leaves the target unchanged on a missing key, a
// wrong kind, or a number that does not fit. 1 << 40 is 1099511627776, past INT_MAX, and -1 is
// below the unsigned range. The pointer forms return null on a wrong kind.
TEST(Json_Value, object_lookups_report_missing_and_mistyped_members)
{
  Object o;
  o["s"] = Value("text");
  o["i"] = Value(42);
  o["neg"] = Value(-1);
  o["big"] = Value(1ULL << 40);
  o["o"] = Value(Object());
  o["a"] = Value(Array());
  o["b"] = Value(true);

  std::string s = "keep";
  EXPECT_FALSE(json_spirit::object_get(o, "i", s));
  EXPECT_FALSE(json_spirit::object_get(o, "missing", s));
  EXPECT_EQ("keep", s);
  EXPECT_TRUE(json_spirit::object_get(o, "s", s));
  EXPECT_EQ("text", s);

  int i = 7;
  EXPECT_FALSE(json_spirit::object_get(o, "big", i));  // does not fit an int
  EXPECT_EQ(7, i);
  unsigned int u = 7;
  EXPECT_FALSE(json_spirit::object_get(o, "neg", u));
  EXPECT_EQ(7u, u);
  unsigned long long ull = 0;
  EXPECT_TRUE(json_spirit::object_get(o, "big", ull));
  EXPECT_EQ(1ULL << 40, ull);

  EXPECT_EQ(nullptr, json_spirit::object_get_str(o, "i"));
  EXPECT_EQ(nullptr, json_spirit::object_get_array(o, "o"));
  EXPECT_NE(nullptr, json_spirit::object_get_object(o, "o"));

  // what labels the case in failure output, call runs one throwing lookup, and text is the
  // expected start of the exception message.
  struct Throwing {
    const char* what;
    void (*call)(const Object&);
    const char* text;
  };
  const Throwing cases[] = {
      {"missing", [](const Object& x) { json_spirit::object_get_str_or_throw(x, "nope"); },
       "key \"nope\" not found"},
      {"kind", [](const Object& x) { json_spirit::object_get_object_or_throw(x, "s"); },
       "key \"s\" is not an object"},
      {"array", [](const Object& x) { json_spirit::object_get_array_or_throw(x, "b"); },
       "key \"b\" is not an array"},
      {"bool", [](const Object& x) { json_spirit::object_get_bool_or_throw(x, "i"); },
       "key \"i\" is not a bool"},
      {"int range", [](const Object& x) { json_spirit::object_get_int_or_throw(x, "big"); },
       "key \"big\""},
      {"uint64 of negative", [](const Object& x) { json_spirit::object_get_uint64_or_throw(x, "neg"); },
       "key \"neg\""},
  };
  for (const Throwing& c : cases) {
    try {
      c.call(o);
      // Reached only when call returned normally, which counts as a failure.
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::exception& e) {
      // find must return 0, so text has to be a prefix of what() and not merely appear somewhere
      // in it.
      EXPECT_EQ(0u, std::string(e.what()).find(c.text)) << c.what << ": " << e.what();
    }
  }
  // 42 fits both signed and unsigned 64-bit, so both throwing getters return it.
  EXPECT_EQ(42, json_spirit::object_get_int64_or_throw(o, "i"));
  EXPECT_EQ(42u, json_spirit::object_get_uint64_or_throw(o, "i"));
}

// Where the bytes of the text sit inside the object's own storage, or npos.
size_t find_in(const unsigned char* storage, size_t size, const char* text)
{
  // Compares each storage byte with the text's bytes as unsigned char, so bytes above 0x7f match
  // whatever the signedness of char. The result is the offset of the first match, for example 5
  // when the text starts at storage[5].
  const unsigned char* const end = storage + size;
  const unsigned char* const at =
      std::search(storage, end, text, text + std::strlen(text),
                  [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
  return at == end ? std::string::npos : static_cast<size_t>(at - storage);
}

TEST(Json_Secure_String, wipes_short_strings_held_inside_the_object)
{
  // A short password lives in the string's inline buffer: release must wipe it there.
  alignas(Secure_String) unsigned char storage[sizeof(Secure_String)];
  // The first search proves the text lies in the array itself, so the search after the destructor
  // tests wiping, not merely a pointer to the heap.
  Secure_String* const s = new (storage) Secure_String("hunter2");
  ASSERT_NE(std::string::npos, find_in(storage, sizeof storage, "hunter2"));
  s->~Secure_String();
  EXPECT_EQ(std::string::npos, find_in(storage, sizeof storage, "hunter2"));

  // A move leaves no copy behind in the source.
  alignas(Secure_String) unsigned char src_storage[sizeof(Secure_String)];
  Secure_String* const src = new (src_storage) Secure_String("hunter2");
  const Secure_String dst(std::move(*src));
  EXPECT_EQ("hunter2", dst.str());
  // The source is searched while it still lives, after the move, and must then also report empty
  // before it is destroyed by hand.
  EXPECT_EQ(std::string::npos, find_in(src_storage, sizeof src_storage, "hunter2"));
  EXPECT_TRUE(src->empty());
  src->~Secure_String();

  // Assignment over an old value wipes the old bytes.
  alignas(Secure_String) unsigned char old_storage[sizeof(Secure_String)];
  Secure_String* const old = new (old_storage) Secure_String("oldpass");
  *old = Secure_String("x");
  // The old bytes must be gone from the object's own storage once the new value is assigned, and
  // the new value must read back.
  EXPECT_EQ(std::string::npos, find_in(old_storage, sizeof old_storage, "oldpass"));
  EXPECT_EQ("x", old->str());
  old->~Secure_String();
}

// With a 300-byte text, clearing a must leave b whole, so the copy owns separate storage. A Value
// built from the moved string, and a copy of that Value, must return the full text and compare
// equal.
TEST(Json_Secure_String, long_strings_keep_their_text_and_copy_deeply)
{
  const std::string text(300, 'p');
  Secure_String a(text);
  Secure_String b(a);
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(text, b.str());
  const Value v(std::move(b));
  EXPECT_EQ(text, v.get_str());
  const Value copy(v);
  EXPECT_EQ(v, copy);
}

// secure_memset must return its destination and zero all 64 bytes, and for a null destination with
// a size of 8 it must return null.
TEST(Json_Secure_String, secure_memset_fills_every_byte)
{
  unsigned char buf[64];
  std::memset(buf, 0xAB, sizeof buf);
  EXPECT_EQ(buf, secure_memset(buf, 0, sizeof buf));
  EXPECT_TRUE(std::all_of(buf, buf + sizeof buf, [](unsigned char c) { return c == 0; }));
  EXPECT_EQ(nullptr, secure_memset(nullptr, 0, 8));
}

} // namespace
