#pragma once
// Writing members into a JSON object, one chained call per key:
//
//   json_spirit::insert(obj)("host", host_)("port", port_)("mac", json_spirit::skip_empty(mac_))
//                           ("sequenceNum", json_spirit::skip_if(seq_, seq_ < 0));
//
// An existing key gets its value replaced. Object_Maker is a value that builds its own object
// the same way: json_spirit::Object_Maker()("uuid", uuid).
#include "platform/json/json_spirit_value.h"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace json_spirit {

// ---- values made from plain types ----

// The value a member of type T is written as: unsigned short and enumerations as an int (the
// enumerator's number), other integers by their own width and signedness, texts as strings.
template <class T>
Value make_value(T&& v)
{
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Value>)
    return Value(std::forward<T>(v));
  else if constexpr (std::is_base_of_v<Value, D>)
    return Value(static_cast<const Value&>(v));  // a maker keeps its own object
  else if constexpr (std::is_enum_v<D>)
    return Value(static_cast<int>(v));
  else if constexpr (std::is_same_v<D, bool>)
    return Value(v);
  else if constexpr (std::is_integral_v<D> && sizeof(D) < sizeof(int))
    return Value(static_cast<int>(v));
  else if constexpr (std::is_floating_point_v<D>)
    return Value(static_cast<double>(v));
  else
    return Value(std::forward<T>(v));
}

// ---- leaving members out ----

template <class T>
struct Skip_Inserting_Tag {
  const T& value;
  const bool valid;  // insert only when true
};

template <class T>
struct Skip_Empty_Tag : Skip_Inserting_Tag<T> {
  explicit Skip_Empty_Tag(const T& v) : Skip_Inserting_Tag<T>{v, !is_empty_(v)} {}

private:
  static bool is_empty_(const T& v)
  {
    if constexpr (std::is_pointer_v<T>)
      return v == nullptr || *v == '\0';
    else
      return v.empty();
  }
};

struct Skip_Inserting_Helper {
  bool valid;
};

struct Skip_Empty_Helper {
  template <class T>
  Skip_Empty_Tag<T> operator()(const T& t) const
  {
    return Skip_Empty_Tag<T>(t);
  }
};

// Inserted only when not empty (a string, a container, or a null or "" text pointer).
constexpr Skip_Empty_Helper skip_empty{};

inline Skip_Inserting_Helper skip_if(bool cond) { return Skip_Inserting_Helper{!cond}; }

template <class T>
Skip_Inserting_Tag<T> skip_if(const T& t, bool cond)
{
  return Skip_Inserting_Tag<T>{t, !cond};
}

// value | skip_if(cond): inserted only when cond is false.
template <class T>
Skip_Inserting_Tag<T> operator|(const T& t, Skip_Inserting_Helper h)
{
  return Skip_Inserting_Tag<T>{t, h.valid};
}

namespace detail {
template <class T>
struct is_skip_tag : std::false_type {};
template <class T>
struct is_skip_tag<Skip_Inserting_Tag<T>> : std::true_type {};
template <class T>
struct is_skip_tag<Skip_Empty_Tag<T>> : std::true_type {};
} // namespace detail

// ---- inserting ----

struct Object_Inserter {
  Object& obj;

  explicit Object_Inserter(Object& o) : obj(o) {}

  Object_Inserter& operator()(const String_type& name, Value val) &
  {
    obj[name] = std::move(val);
    return *this;
  }

  template <class T>
  Object_Inserter& operator()(const String_type& name, const Skip_Inserting_Tag<T>& wrapper) &
  {
    if (wrapper.valid)
      obj[name] = make_value(wrapper.value);
    return *this;
  }

  // Any value type, on a named inserter.
  template <class K, class V, std::enable_if_t<!detail::is_skip_tag<std::decay_t<V>>::value &&
                                                   !std::is_same_v<std::decay_t<V>, Value>,
                                               int> = 0>
  Object_Inserter& operator()(K&& name, V&& v) &
  {
    obj[String_type(std::forward<K>(name))] = make_value(std::forward<V>(v));
    return *this;
  }

  // On a temporary inserter: the same, handing the inserter on as a temporary.
  template <class K, class V>
  Object_Inserter operator()(K&& name, V&& v) &&
  {
    insert_(String_type(std::forward<K>(name)), std::forward<V>(v));
    return *this;
  }

private:
  template <class T>
  void insert_(const String_type& name, const Skip_Inserting_Tag<T>& wrapper)
  {
    if (wrapper.valid)
      obj[name] = make_value(wrapper.value);
  }
  template <class T>
  void insert_(const String_type& name, const Skip_Empty_Tag<T>& wrapper)
  {
    insert_(name, static_cast<const Skip_Inserting_Tag<T>&>(wrapper));
  }
  template <class V, std::enable_if_t<!detail::is_skip_tag<std::decay_t<V>>::value, int> = 0>
  void insert_(const String_type& name, V&& v)
  {
    obj[name] = make_value(std::forward<V>(v));
  }
};

inline Object_Inserter insert(Object& obj) { return Object_Inserter(obj); }

// A value that is an object under construction: Object_Maker()("uuid", uuid) is itself the
// finished value. Copies and moves each keep their own object.
class Object_Maker : public Value, public Object_Inserter {
public:
  Object_Maker() : Value(Object()), Object_Inserter(Value::get_obj()) {}
  Object_Maker(const Object_Maker& o)
      : Value(static_cast<const Value&>(o)), Object_Inserter(Value::get_obj())
  {
  }
  Object_Maker(Object_Maker&& o) : Value(Object()), Object_Inserter(Value::get_obj())
  {
    obj.swap(o.obj);
  }
  Object_Maker& operator=(const Object_Maker& o)
  {
    if (this != &o)
      obj = o.obj;
    return *this;
  }
  Object_Maker& operator=(Object_Maker&& o)
  {
    if (this != &o) {
      obj.clear();
      obj.swap(o.obj);
    }
    return *this;
  }

  template <class K, class V>
  Object_Maker& operator()(K&& name, V&& v) &
  {
    insert(obj)(std::forward<K>(name), std::forward<V>(v));
    return *this;
  }

  template <class K, class V>
  Object_Maker operator()(K&& name, V&& v) &&
  {
    insert(obj)(std::forward<K>(name), std::forward<V>(v));
    return std::move(*this);
  }
};

// ---- values and arrays ----

inline Object& to_new_object(Value& val)
{
  val = Value(Object());
  return val.get_obj();
}

inline Array& to_new_array(Value& val)
{
  val = Value(Array());
  return val.get_array();
}

// The object in val, after making val an empty object when it holds anything else.
inline Object& to_object(Value& val)
{
  return val.type() == obj_type ? val.get_obj() : to_new_object(val);
}

inline Array& operator<<(Array& arr, Value val)
{
  arr.push_back(std::move(val));
  return arr;
}

// size() of a range that has one, else 0.
template <class R, class = void>
struct size_method_helper {
  static std::size_t size(const R&) { return 0; }
};

template <class R>
struct size_method_helper<R, std::void_t<decltype(std::declval<const R&>().size())>> {
  static std::size_t size(const R& r) { return static_cast<std::size_t>(r.size()); }
};

// Appends every element of the range, in order, reserving once when the range knows its size.
template <class Range>
Array& operator+=(Array& arr, const Range& range)
{
  const std::size_t n = size_method_helper<Range>::size(range);
  if (n != 0)
    arr.reserve(arr.size() + n);
  for (auto&& v : range)
    arr.push_back(make_value(std::forward<decltype(v)>(v)));
  return arr;
}

} // namespace json_spirit
