#pragma once
// Reading the members of a JSON object into plain fields, one chained call per key:
//
//   json_spirit::extract_or_throw(obj)("name", name_, true)("port", port_, false);
//
// A required member (third argument true) that is missing or of another kind throws an exception
// derived from std::exception; an optional one that is missing leaves a value field as it was and
// sets a pointer field to null. Integers narrower than 64 bits keep the low bits of the value;
// wrap a field in json_spirit::checked() to refuse a number that does not fit instead:
//
//   extract_or_throw(obj)("storage_reserved_bytes", checked(bytes_), false)
//                        ("port", checked(port_, 1, 65535), false);
//
// Loaders run the chain inside json_spirit::load_or_log (json_load.h), which logs the text.
#include "platform/json/json_pointer.h"
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace json_spirit {

// ---- free functions ----

namespace detail {

template <class T>
constexpr bool is_integer_target_v =
    (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;

template <class T>
using integer_of_t =
    typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::common_type<T>>::type;

// The low bits of a 64-bit number, as the target keeps them.
template <class T, class N>
T narrow(N n)
{
  return static_cast<T>(static_cast<integer_of_t<T>>(n));
}

} // namespace detail

// For targets the runtime has no lookup of its own for (unsigned short, double, enumerations,
// ...): true and val set when the member exists as a number; else false and val unchanged.
// Integers keep the low bits of the 64-bit number; a double takes an integer or a real.
template <class T>
bool object_get(const Object& obj, const String_type& name, T& val)
{
  static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "number targets only");
  if constexpr (std::is_floating_point_v<T>) {
    const Value* const v = object_get_value(obj, name);
    if (v == nullptr || (v->type() != int_type && v->type() != real_type))
      return false;
    val = static_cast<T>(v->get_real());
    return true;
  } else {
    const Value* const v = object_get_value(obj, name);
    if (v == nullptr || v->type() != int_type)
      return false;
    val = v->is_uint64() ? detail::narrow<T>(v->get_uint64()) : detail::narrow<T>(v->get_int64());
    return true;
  }
}

// The arithmetic and enumeration reader of a throwing step. Required: a signed target reads the
// signed 64-bit accessor, every other the unsigned one, and keeps the low bits; a double takes
// an integer or a real. Optional: the non-throwing lookup.
template <class T>
void object_get_may_throw(const Object& obj, const String_type& name, T& val, bool throw_)
{
  static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "number targets only");
  if (!throw_) {
    object_get(obj, name, val);
  } else if constexpr (std::is_same_v<T, bool>) {
    val = object_get_bool_or_throw(obj, name);
  } else if constexpr (std::is_floating_point_v<T>) {
    const Value* const v = object_get_value(obj, name);
    if (v == nullptr || v->type() != real_type)
      val = static_cast<T>(object_get_int64_or_throw(obj, name));
    else
      val = static_cast<T>(v->get_real());
  } else if constexpr (std::is_signed_v<detail::integer_of_t<T>>) {
    val = detail::narrow<T>(object_get_int64_or_throw(obj, name));
  } else {
    val = detail::narrow<T>(object_get_uint64_or_throw(obj, name));
  }
}

// A fresh lookup of the member, or a copy of default_ when it is missing or of another kind.
template <class T>
T object_get_or_default(const Object& obj, const String_type& name, const T& default_)
{
  T tmp{};
  return object_get(obj, name, tmp) ? tmp : default_;
}

inline String_type object_get_or_default(const Object& obj, const String_type& name,
                                         const char* default_)
{
  return object_get_or_default<String_type>(obj, name, String_type(default_));
}

// A pointer to the member when it is an Array, an Object or a string (T), else null.
template <class T>
const std::remove_const_t<T>* object_get_any_ptr(const Object& obj, const String_type& name)
{
  using U = std::remove_const_t<T>;
  if constexpr (std::is_same_v<U, Array>)
    return object_get_array(obj, name);
  else if constexpr (std::is_same_v<U, Object>)
    return object_get_object(obj, name);
  else {
    static_assert(std::is_same_v<U, String_type>, "Array, Object or String_type");
    return object_get_str(obj, name);
  }
}

template <class T>
T* object_get_any_ptr(Object& obj, const String_type& name)
{
  using U = std::remove_const_t<T>;
  if constexpr (std::is_same_v<U, Array>)
    return object_get_array(obj, name);
  else if constexpr (std::is_same_v<U, Object>)
    return object_get_object(obj, name);
  else
    return object_get_any_ptr<T>(static_cast<const Object&>(obj), name);
}

// ---- range-checked integer targets ----

// An integer field whose member must lie in [min, max] (the type's range by default). A member
// outside it throws on the required and on the optional path alike: a number that does not fit
// is refused, never narrowed. A missing member, or one of another kind, follows the usual rule.
template <class T>
struct Checked_Target {
  static_assert(detail::is_integer_target_v<T>, "integer targets only");
  T& value;
  const detail::integer_of_t<T> min;
  const detail::integer_of_t<T> max;
};

template <class T>
Checked_Target<T> checked(T& value)
{
  using I = detail::integer_of_t<T>;
  return Checked_Target<T>{value, std::numeric_limits<I>::min(), std::numeric_limits<I>::max()};
}

template <class T>
Checked_Target<T> checked(T& value, detail::integer_of_t<T> min, detail::integer_of_t<T> max)
{
  return Checked_Target<T>{value, min, max};
}

// Reads a checked member; true when val was set.
template <class T>
bool object_get_checked(const Object& obj, const String_type& name, Checked_Target<T> val,
                        bool throw_)
{
  using I = detail::integer_of_t<T>;
  const Value* const v = object_get_value(obj, name);
  if (!throw_ && (v == nullptr || v->type() != int_type))
    return false;
  bool fits = false;
  I n = 0;
  if (v != nullptr && v->type() == int_type) {
    if (v->is_uint64()) {
      const std::uint64_t u = v->get_uint64();
      fits = u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
      n = static_cast<I>(u);
    } else {
      const std::int64_t i = v->get_int64();
      if constexpr (std::is_signed_v<I>)
        fits = i >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
               i <= static_cast<std::int64_t>(std::numeric_limits<I>::max());
      else
        fits = i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<I>::max();
      n = static_cast<I>(i);
    }
    fits = fits && n >= val.min && n <= val.max;
    if (!fits)
      throw Value_Error("key \"" + name + "\" is out of range");
  } else {
    // Missing or of another kind on the required path: the accessor names the problem.
    object_get_int64_or_throw(obj, name);
  }
  val.value = static_cast<T>(n);
  return true;
}

// ---- extractors ----

// Throwing extractor over a const object; see the top of this file.
struct Const_Object_Throw_Extractor {
  const Object& obj;

  explicit Const_Object_Throw_Extractor(const Object& o) : obj(o) {}

  Const_Object_Throw_Extractor& operator()(const String_type& name, String_type& val, bool throw_)
  {
    if (throw_)
      val = object_get_str_or_throw(obj, name);
    else
      object_get(obj, name, val);
    return *this;
  }

  Const_Object_Throw_Extractor& operator()(const String_type& name, Object& val, bool throw_)
  {
    if (throw_)
      val = object_get_object_or_throw(obj, name);
    else
      object_get(obj, name, val);
    return *this;
  }

  Const_Object_Throw_Extractor& operator()(const String_type& name, const String_type*& val,
                                           bool throw_)
  {
    val = throw_ ? &object_get_str_or_throw(obj, name) : object_get_str(obj, name);
    return *this;
  }

  Const_Object_Throw_Extractor& operator()(const String_type& name, const Object*& val,
                                           bool throw_)
  {
    val = throw_ ? &object_get_object_or_throw(obj, name) : object_get_object(obj, name);
    return *this;
  }

  Const_Object_Throw_Extractor& operator()(const String_type& name, const Array*& val,
                                           bool throw_)
  {
    val = throw_ ? &object_get_array_or_throw(obj, name) : object_get_array(obj, name);
    return *this;
  }

  // bool, integers of every width, enumerations and double.
  template <class T, std::enable_if_t<std::is_arithmetic_v<T> || std::is_enum_v<T>, int> = 0>
  Const_Object_Throw_Extractor& operator()(const String_type& name, T& val, bool throw_)
  {
    object_get_may_throw(obj, name, val, throw_);
    return *this;
  }

  template <class T>
  Const_Object_Throw_Extractor& operator()(const String_type& name, Checked_Target<T> val,
                                           bool throw_)
  {
    object_get_checked(obj, name, val, throw_);
    return *this;
  }
};

// The same over a mutable object; it reads through the base's operations only.
struct Object_Throw_Extractor : Const_Object_Throw_Extractor {
  explicit Object_Throw_Extractor(Object& o) : Const_Object_Throw_Extractor(o) {}
};

// Non-throwing extractor: each step fills val when the member is there with a fitting kind and
// leaves it unchanged otherwise; pointer targets get the member's address or null.
struct Const_Object_Extractor {
  const Object& obj;

  explicit Const_Object_Extractor(const Object& o) : obj(o) {}

  template <class T, std::enable_if_t<std::is_arithmetic_v<T> || std::is_enum_v<T> ||
                                          std::is_same_v<T, String_type> ||
                                          std::is_same_v<T, Object>,
                                      int> = 0>
  Const_Object_Extractor& operator()(const String_type& name, T& val)
  {
    object_get(obj, name, val);
    return *this;
  }

  Const_Object_Extractor& operator()(const String_type& name, const String_type*& val)
  {
    val = object_get_str(obj, name);
    return *this;
  }

  Const_Object_Extractor& operator()(const String_type& name, const Array*& val)
  {
    val = object_get_array(obj, name);
    return *this;
  }

  Const_Object_Extractor& operator()(const String_type& name, const Object*& val)
  {
    val = object_get_object(obj, name);
    return *this;
  }
};

// The same over a mutable object, adding a mutable array pointer target.
struct Object_Extractor : Const_Object_Extractor {
  Object& mobj;

  explicit Object_Extractor(Object& o) : Const_Object_Extractor(o), mobj(o) {}

  using Const_Object_Extractor::operator();

  Object_Extractor& operator()(const String_type& name, Array*& val)
  {
    val = object_get_array(mobj, name);
    return *this;
  }
};

// Reads by JSON pointer path ("/memory/quantityMB"); a path that does not resolve leaves val
// unchanged and the next step runs.
template <class Doc>
struct JSON_Pointer_Extractor {
  JSON_Pointer pointer;
  const Doc& doc;

  explicit JSON_Pointer_Extractor(const Doc& d) : doc(d) {}
  JSON_Pointer_Extractor(JSON_Pointer_Extractor&& o) : doc(o.doc) {}

  template <class T>
  JSON_Pointer_Extractor& operator()(const String_type& name, T& val)
  {
    pointer.path(name.c_str(), false);
    pointer.get(doc, val);
    pointer.path(nullptr, false);  // name may be a temporary
    return *this;
  }
};

inline Const_Object_Throw_Extractor extract_or_throw(const Object& obj)
{
  return Const_Object_Throw_Extractor(obj);
}

inline Object_Throw_Extractor extract_or_throw(Object& obj) { return Object_Throw_Extractor(obj); }

inline Const_Object_Extractor extract(const Object& obj) { return Const_Object_Extractor(obj); }

inline Object_Extractor extract(Object& obj) { return Object_Extractor(obj); }

template <class Doc>
JSON_Pointer_Extractor<Doc> pextract(const Doc& doc)
{
  return JSON_Pointer_Extractor<Doc>(doc);
}

} // namespace json_spirit
