/*
 * Implements Value as a type tag plus storage for its kind: scalars and a plain string held
 * directly, objects, arrays and secure strings through owning pointers, only the one matching the
 * tag in use. Copies are deep, moves hand over the pointer and leave the source null, and
 * assignment takes the new content before clearing the old. Typed getters throw Value_Error on a
 * kind or range mismatch; the object helpers come in forms that answer false or null for a missing
 * or mismatched member and forms that throw naming the key. Secure_String wipes its buffer
 * whenever its text is dropped.
 */
#include "platform/json/json_spirit_value.h"

#include "platform/security/secure_memset.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace json_spirit {

// Names for Value_Error messages, e.g. "value is not object but array"; "unknown" answers a tag
// outside the enum.
const char* value_type_name(Value_type t)
{
  switch (t) {
  case obj_type: return "object";
  case array_type: return "array";
  case str_type: return "string";
  case secure_str_type: return "secure string";
  case bool_type: return "bool";
  case int_type: return "integer";
  case real_type: return "real";
  case null_type: return "null";
  }
  return "unknown";
}

// ---- Secure_String ----

Secure_String::Secure_String(const char* s) : s_(s != nullptr ? s : "") {}

// Copies exactly n bytes, embedded NULs included.
Secure_String::Secure_String(const char* s, std::size_t n) : s_(s, n) {}

Secure_String::Secure_String(const String_type& s) : s_(s) {}

Secure_String::Secure_String(const Secure_String& o) : s_(o.s_) {}

Secure_String::Secure_String(Secure_String&& o) : s_(o.s_)
{
  // Copied rather than stolen: a stolen short string would leave its bytes in o's inline buffer.
  o.clear();
}

Secure_String& Secure_String::operator=(const Secure_String& o)
{
  if (this != &o) {
    // clear() wipes the old text and releases its buffer before the new text is assigned.
    clear();
    s_ = o.s_;
  }
  return *this;
}

// Copy then wipe o, for the same reason as the move constructor.
Secure_String& Secure_String::operator=(Secure_String&& o)
{
  if (this != &o) {
    *this = static_cast<const Secure_String&>(o);
    o.clear();
  }
  return *this;
}

Secure_String::~Secure_String() { clear(); }

// &s_[0] is valid even for an empty string, and shrink_to_fit afterwards may give the emptied heap
// block back.
void Secure_String::clear() noexcept
{
  // capacity() covers the inline buffer of a short string as well as a heap block.
  secure_memset(&s_[0], 0, s_.capacity());
  s_.clear();
  s_.shrink_to_fit();
}

// ---- Value ----

const Value Value::null;

namespace {

[[noreturn]] void throw_kind(Value_type want, Value_type got)
{
  throw Value_Error(std::string("value is not ") + value_type_name(want) + " but " +
                    value_type_name(got));
}

[[noreturn]] void throw_range(const char* what)
{
  throw Value_Error(std::string("integer does not fit ") + what);
}

} // namespace

Value::Value(bool v) noexcept : type_(bool_type) { b_ = v; }
Value::Value(int v) noexcept : type_(int_type) { i_ = v; }
Value::Value(unsigned int v) noexcept : type_(int_type) { i_ = v; }
Value::Value(long v) noexcept : type_(int_type) { i_ = v; }
Value::Value(long long v) noexcept : type_(int_type) { i_ = v; }

Value::Value(unsigned long v) noexcept : Value(static_cast<unsigned long long>(v)) {}

// Example: 5ull is stored with uint_ false, as 5 is; 9223372036854775808 (2^63) gets uint_ set.
Value::Value(unsigned long long v) noexcept : type_(int_type)
{
  // Only numbers above INT64_MAX are marked unsigned, so equal numbers compare equal.
  uint_ = v > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  u_ = v;
}

Value::Value(double v) noexcept : type_(real_type) { d_ = v; }

// A null pointer sets neither str_ nor the string type.
Value::Value(const char* v)
{
  if (v != nullptr) {
    str_ = v;
    type_ = str_type;
  }
}

Value::Value(const String_type& v) : type_(str_type), str_(v) {}
Value::Value(String_type&& v) noexcept : type_(str_type), str_(std::move(v)) {}
// The secure text lives in its own heap Secure_String, so moving the Value moves only the pointer.
Value::Value(const Secure_String& v) : type_(secure_str_type), sec_(new Secure_String(v)) {}
Value::Value(Secure_String&& v)
    : type_(secure_str_type), sec_(new Secure_String(std::move(v)))
{
}
Value::Value(const Object& v) : type_(obj_type), obj_(new Object(v)) {}
Value::Value(Object&& v) : type_(obj_type), obj_(new Object(std::move(v))) {}
Value::Value(const Array& v) : type_(array_type), arr_(new Array(v)) {}
Value::Value(Array&& v) : type_(array_type), arr_(new Array(std::move(v))) {}

Value::Value(const Value& o) { copy_from_(o); }

Value::Value(Value&& o) noexcept { move_from_(o); }

Value& Value::operator=(const Value& o)
{
  if (this != &o) {
    Value copy(o);  // o may live inside this value
    // Clearing first would free o's storage when o is part of this value, before it had been
    // copied.
    clear_();
    move_from_(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept
{
  if (this != &o) {
    // Same reason as in copy assignment: o's tree is taken into tmp before this value lets go of
    // its own.
    Value tmp(std::move(o));  // o may live inside this value
    clear_();
    move_from_(tmp);
  }
  return *this;
}

Value::~Value() = default;

// Resets to null and frees whichever of the owned parts is set; str_ is emptied as well.
void Value::clear_() noexcept
{
  type_ = null_type;
  uint_ = false;
  str_.clear();
  obj_.reset();
  arr_.reset();
  sec_.reset();
}

// Deep: an Object or Array is copied through its own copy constructor, which copies each nested
// Value through this same path.
void Value::copy_from_(const Value& o)
{
  switch (o.type_) {
  case obj_type: obj_.reset(new Object(*o.obj_)); break;
  case array_type: arr_.reset(new Array(*o.arr_)); break;
  case str_type: str_ = o.str_; break;
  case secure_str_type: sec_.reset(new Secure_String(*o.sec_)); break;
  case bool_type: b_ = o.b_; break;
  case int_type: u_ = o.u_; break;
  case real_type: d_ = o.d_; break;
  case null_type: break;
  }
  type_ = o.type_;
  uint_ = o.uint_;
}

// Takes over the pointer or scalar of o, then clears o so it is left null and owns nothing; two
// values never share a tree.
void Value::move_from_(Value& o) noexcept
{
  switch (o.type_) {
  case obj_type: obj_ = std::move(o.obj_); break;
  case array_type: arr_ = std::move(o.arr_); break;
  case str_type: str_ = std::move(o.str_); break;
  case secure_str_type: sec_ = std::move(o.sec_); break;
  case bool_type: b_ = o.b_; break;
  case int_type: u_ = o.u_; break;
  case real_type: d_ = o.d_; break;
  case null_type: break;
  }
  type_ = o.type_;
  uint_ = o.uint_;
  o.clear_();
}

const Object& Value::get_obj() const
{
  if (type_ != obj_type)
    throw_kind(obj_type, type_);
  return *obj_;
}

Object& Value::get_obj()
{
  if (type_ != obj_type)
    throw_kind(obj_type, type_);
  return *obj_;
}

const Array& Value::get_array() const
{
  if (type_ != array_type)
    throw_kind(array_type, type_);
  return *arr_;
}

Array& Value::get_array()
{
  if (type_ != array_type)
    throw_kind(array_type, type_);
  return *arr_;
}

// A secure string reads as its plain text; any other kind throws as if a plain string was asked
// for.
const String_type& Value::get_str() const
{
  if (type_ == str_type)
    return str_;
  if (type_ == secure_str_type)
    return sec_->str();
  throw_kind(str_type, type_);
}

bool Value::get_bool() const
{
  if (type_ != bool_type)
    throw_kind(bool_type, type_);
  return b_;
}

std::int64_t Value::get_int64() const
{
  if (type_ != int_type)
    throw_kind(int_type, type_);
  // uint_ is set only above INT64_MAX, so such a number has no int64 form.
  if (uint_)
    throw_range("a signed 64-bit integer");
  return i_;
}

std::uint64_t Value::get_uint64() const
{
  if (type_ != int_type)
    throw_kind(int_type, type_);
  // Negative signed integers throw: -1 never reads as 18446744073709551615.
  if (!uint_ && i_ < 0)
    throw_range("an unsigned 64-bit integer");
  return u_;
}

int Value::get_int() const
{
  const std::int64_t v = get_int64();
  // Example: 3000000000 passes get_int64 but exceeds INT_MAX, so it throws "integer does not fit
  // an int".
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw_range("an int");
  return static_cast<int>(v);
}

unsigned int Value::get_uint() const
{
  const std::uint64_t v = get_uint64();
  if (v > std::numeric_limits<unsigned int>::max())
    throw_range("an unsigned int");
  return static_cast<unsigned int>(v);
}

double Value::get_real() const
{
  if (type_ == real_type)
    return d_;
  // Above 2^53 the conversion can round: 9007199254740993 reads as 9007199254740992.
  if (type_ == int_type)
    return uint_ ? static_cast<double>(u_) : static_cast<double>(i_);
  throw_kind(real_type, type_);
}

bool Value::operator==(const Value& o) const
{
  // Kinds must match exactly: integer 1 and real 1.0 are unequal, as are a string and a secure
  // string with the same text.
  if (type_ != o.type_)
    return false;
  switch (type_) {
  case obj_type: return *obj_ == *o.obj_;
  case array_type: return *arr_ == *o.arr_;
  case str_type: return str_ == o.str_;
  case secure_str_type: return sec_->str() == o.sec_->str();
  case bool_type: return b_ == o.b_;
  case int_type: return uint_ == o.uint_ && u_ == o.u_;
  // Reals use ==, so a NaN never equals itself, while 0.0 equals -0.0.
  case real_type: return d_ == o.d_;
  case null_type: return true;
  }
  return false;
}

// ---- object lookups ----

const Value* object_get_value(const Object& obj, const String_type& name)
{
  const auto it = obj.find(name);
  return it == obj.end() ? nullptr : &it->second;
}

namespace {

// The mutable twin of object_get_value, used by the non-const getters below.
Value* find_mutable(Object& obj, const String_type& name)
{
  const auto it = obj.find(name);
  return it == obj.end() ? nullptr : &it->second;
}

bool is_string(const Value& v) { return v.type() == str_type || v.type() == secure_str_type; }

// Reads an integer member that fits T; false when missing, not an integer or out of range.
template <class T>
bool get_integer(const Object& obj, const String_type& name, T& out)
{
  return integer_fits(object_get_value(obj, name), out);
}

// A missing member throws `key "x" not found`, naming the key asked for.
const Value& member_or_throw(const Object& obj, const String_type& name)
{
  const Value* const v = object_get_value(obj, name);
  if (v == nullptr)
    throw Value_Error("key \"" + name + "\" not found");
  return *v;
}

[[noreturn]] void throw_member_kind(const String_type& name, const char* want, Value_type got)
{
  throw Value_Error("key \"" + name + "\" is not " + want + " but " + value_type_name(got));
}

// Runs an accessor and names the key in its error.
template <class F>
auto with_key(const String_type& name, F f) -> decltype(f())
{
  // Example: key "n" holding 5000000000 in object_get_int_or_throw throws `key "n": integer does
  // not fit an int`.
  try {
    return f();
  } catch (const Value_Error& e) {
    throw Value_Error("key \"" + name + "\": " + e.what());
  }
}

} // namespace

// A secure string is copied out as plain text; out is untouched whenever false is returned.
bool object_get(const Object& obj, const String_type& name, String_type& out)
{
  const Value* const v = object_get_value(obj, name);
  if (v == nullptr || !is_string(*v))
    return false;
  out = v->get_str();
  return true;
}

bool object_get(const Object& obj, const String_type& name, bool& out)
{
  const Value* const v = object_get_value(obj, name);
  if (v == nullptr || v->type() != bool_type)
    return false;
  out = v->get_bool();
  return true;
}

bool object_get(const Object& obj, const String_type& name, int& out)
{
  return get_integer(obj, name, out);
}

bool object_get(const Object& obj, const String_type& name, unsigned int& out)
{
  return get_integer(obj, name, out);
}

bool object_get(const Object& obj, const String_type& name, long long& out)
{
  return get_integer(obj, name, out);
}

bool object_get(const Object& obj, const String_type& name, unsigned long long& out)
{
  return get_integer(obj, name, out);
}

// Copies the whole nested object into out, replacing what out held.
bool object_get(const Object& obj, const String_type& name, Object& out)
{
  const Object* const o = object_get_object(obj, name);
  if (o == nullptr)
    return false;
  out = *o;
  return true;
}

// The pointer aims into obj and stays valid while that member does.
const String_type* object_get_str(const Object& obj, const String_type& name)
{
  const Value* const v = object_get_value(obj, name);
  return v != nullptr && is_string(*v) ? &v->get_str() : nullptr;
}

const Object* object_get_object(const Object& obj, const String_type& name)
{
  const Value* const v = object_get_value(obj, name);
  return v != nullptr && v->type() == obj_type ? &v->get_obj() : nullptr;
}

Object* object_get_object(Object& obj, const String_type& name)
{
  Value* const v = find_mutable(obj, name);
  return v != nullptr && v->type() == obj_type ? &v->get_obj() : nullptr;
}

const Array* object_get_array(const Object& obj, const String_type& name)
{
  const Value* const v = object_get_value(obj, name);
  return v != nullptr && v->type() == array_type ? &v->get_array() : nullptr;
}

Array* object_get_array(Object& obj, const String_type& name)
{
  Value* const v = find_mutable(obj, name);
  return v != nullptr && v->type() == array_type ? &v->get_array() : nullptr;
}

// A missing member and a wrong kind both throw a Value_Error naming the key.
const String_type& object_get_str_or_throw(const Object& obj, const String_type& name)
{
  const Value& v = member_or_throw(obj, name);
  if (!is_string(v))
    throw_member_kind(name, "a string", v.type());
  return v.get_str();
}

const Object& object_get_object_or_throw(const Object& obj, const String_type& name)
{
  const Value& v = member_or_throw(obj, name);
  if (v.type() != obj_type)
    throw_member_kind(name, "an object", v.type());
  return v.get_obj();
}

const Array& object_get_array_or_throw(const Object& obj, const String_type& name)
{
  const Value& v = member_or_throw(obj, name);
  if (v.type() != array_type)
    throw_member_kind(name, "an array", v.type());
  return v.get_array();
}

bool object_get_bool_or_throw(const Object& obj, const String_type& name)
{
  const Value& v = member_or_throw(obj, name);
  if (v.type() != bool_type)
    throw_member_kind(name, "a bool", v.type());
  return v.get_bool();
}

int object_get_int_or_throw(const Object& obj, const String_type& name)
{
  // The kind is checked here so a real or string gets the key-named kind error; range errors come
  // from get_int and are prefixed with the key by with_key.
  const Value& v = member_or_throw(obj, name);
  if (v.type() != int_type)
    throw_member_kind(name, "an integer", v.type());
  return with_key(name, [&] { return v.get_int(); });
}

std::int64_t object_get_int64_or_throw(const Object& obj, const String_type& name)
{
  const Value& v = member_or_throw(obj, name);
  if (v.type() != int_type)
    throw_member_kind(name, "an integer", v.type());
  return with_key(name, [&] { return v.get_int64(); });
}

std::uint64_t object_get_uint64_or_throw(const Object& obj, const String_type& name)
{
  // Same order as object_get_int_or_throw: a negative integer fails in get_uint64 and the error
  // names the key.
  const Value& v = member_or_throw(obj, name);
  if (v.type() != int_type)
    throw_member_kind(name, "an integer", v.type());
  return with_key(name, [&] { return v.get_uint64(); });
}

} // namespace json_spirit
