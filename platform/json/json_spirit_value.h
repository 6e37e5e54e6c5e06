#pragma once
// The runtime's JSON value: one of eight kinds, copyable and movable. Objects keep their keys
// unique and in ascending byte order; integers keep signed and unsigned 64-bit values exact.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace json_spirit {

enum Value_type {
  obj_type = 0,
  array_type = 1,
  str_type = 2,
  secure_str_type = 3,
  bool_type = 4,
  int_type = 5,
  real_type = 6,
  null_type = 7
};

// Name of a kind ("object", "array", ...), for messages.
const char* value_type_name(Value_type t);

class Value;
using String_type = std::string;
using Object = std::map<String_type, Value>;
using Array = std::vector<Value>;

// Thrown by the accessors on a value of another kind, a missing member or an integer that does
// not fit the type asked for.
class Value_Error : public std::runtime_error {
public:
  explicit Value_Error(const std::string& what) : std::runtime_error(what) {}
};

// A string whose bytes are wiped when it is released or overwritten, whatever its length
// (the inline buffer of a short string included). A move leaves the source wiped and empty.
class Secure_String {
public:
  Secure_String() = default;
  explicit Secure_String(const char* s);
  Secure_String(const char* s, std::size_t n);
  explicit Secure_String(const String_type& s);
  Secure_String(const Secure_String& o);
  Secure_String(Secure_String&& o);
  Secure_String& operator=(const Secure_String& o);
  Secure_String& operator=(Secure_String&& o);
  ~Secure_String();

  const String_type& str() const { return s_; }
  const char* c_str() const { return s_.c_str(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  // Wipes the bytes and leaves the string empty.
  void clear() noexcept;

private:
  String_type s_;  // never grown in place, so no unwiped copy is left behind by a reallocation
};

class Value {
public:
  static const Value null;

  Value() noexcept {}  // null
  Value(bool v) noexcept;
  Value(int v) noexcept;
  Value(unsigned int v) noexcept;
  Value(long v) noexcept;
  Value(unsigned long v) noexcept;
  Value(long long v) noexcept;
  Value(unsigned long long v) noexcept;
  Value(double v) noexcept;
  Value(const char* v);  // null pointer: a null value
  Value(char* v) : Value(static_cast<const char*>(v)) {}
  Value(std::nullptr_t) noexcept {}
  // Any other pointer would silently become a bool.
  template <class T>
  Value(T*) = delete;
  Value(const String_type& v);
  Value(String_type&& v) noexcept;
  Value(const Secure_String& v);
  Value(Secure_String&& v);
  Value(const Object& v);
  Value(Object&& v);
  Value(const Array& v);
  Value(Array&& v);
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();

  Value_type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == null_type; }
  // True for an integer above the largest signed 64-bit value.
  bool is_uint64() const noexcept { return type_ == int_type && uint_; }

  // References into the value; another kind throws Value_Error.
  const Object& get_obj() const;
  Object& get_obj();
  const Array& get_array() const;
  Array& get_array();
  // A string or a secure string.
  const String_type& get_str() const;
  bool get_bool() const;
  // Integers: a value outside the range of the type asked for throws Value_Error.
  int get_int() const;
  unsigned int get_uint() const;
  std::int64_t get_int64() const;
  std::uint64_t get_uint64() const;
  // A real, or an integer converted.
  double get_real() const;

  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }

private:
  void clear_() noexcept;
  void copy_from_(const Value& o);
  void move_from_(Value& o) noexcept;

  Value_type type_ = null_type;
  bool uint_ = false;  // int_type: the number is u_, above INT64_MAX
  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_ = 0;
    double d_;
  };
  String_type str_;                  // str_type
  std::unique_ptr<Object> obj_;      // obj_type
  std::unique_ptr<Array> arr_;       // array_type
  std::unique_ptr<Secure_String> sec_;  // secure_str_type
};

// Non-throwing lookups: true and out set when the member exists with a fitting kind (an integer
// that fits the type of out), else false and out unchanged.
bool object_get(const Object& obj, const String_type& name, String_type& out);
bool object_get(const Object& obj, const String_type& name, bool& out);
bool object_get(const Object& obj, const String_type& name, int& out);
bool object_get(const Object& obj, const String_type& name, unsigned int& out);
bool object_get(const Object& obj, const String_type& name, long long& out);
bool object_get(const Object& obj, const String_type& name, unsigned long long& out);
bool object_get(const Object& obj, const String_type& name, Object& out);

// The member's value, or null when missing.
const Value* object_get_value(const Object& obj, const String_type& name);
// Pointers to the member; null when missing or of another kind.
const String_type* object_get_str(const Object& obj, const String_type& name);
const Object* object_get_object(const Object& obj, const String_type& name);
Object* object_get_object(Object& obj, const String_type& name);
const Array* object_get_array(const Object& obj, const String_type& name);
Array* object_get_array(Object& obj, const String_type& name);

// The member; missing, of another kind or out of range throws Value_Error naming the key.
const String_type& object_get_str_or_throw(const Object& obj, const String_type& name);
const Object& object_get_object_or_throw(const Object& obj, const String_type& name);
const Array& object_get_array_or_throw(const Object& obj, const String_type& name);
bool object_get_bool_or_throw(const Object& obj, const String_type& name);
int object_get_int_or_throw(const Object& obj, const String_type& name);
std::int64_t object_get_int64_or_throw(const Object& obj, const String_type& name);
std::uint64_t object_get_uint64_or_throw(const Object& obj, const String_type& name);

// Reads an integer value that fits T into out; false when v is null, not an integer or out of
// T's range (out then stays unchanged).
template <class T>
bool integer_fits(const Value* v, T& out)
{
  if (v == nullptr || v->type() != int_type)
    return false;
  if (v->is_uint64()) {
    if (static_cast<std::uint64_t>(std::numeric_limits<T>::max()) < v->get_uint64())
      return false;
    out = static_cast<T>(v->get_uint64());
    return true;
  }
  const std::int64_t i = v->get_int64();
  if constexpr (std::is_signed_v<T>) {
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
      return false;
  } else {
    if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
      return false;
  }
  out = static_cast<T>(i);
  return true;
}

} // namespace json_spirit
