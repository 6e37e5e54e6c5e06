#pragma once
// Walking a JSON array over the elements of one kind only:
//
//   for (const json_spirit::Object& disk : disks | json_spirit::get_obj) ...
//   for (const std::string& name : names | json_spirit::get_str) ...
//
// The range refers into the array (no copy); the array must outlive it and keep its size while
// it is walked. Through a mutable array, get_obj yields mutable objects.
#include "platform/json/json_spirit_value.h"

#include <boost/iterator/filter_iterator.hpp>
#include <boost/iterator/transform_iterator.hpp>
#include <boost/range/iterator_range.hpp>

#include <type_traits>
#include <utility>

namespace json_spirit {

struct Type_Checker {
  Value_type type;
  bool operator()(const Value& v) const { return v.type() == type; }
};

struct Get_Object_Helper {
  const Object& operator()(const Value& val) const { return val.get_obj(); }
  Object& operator()(Value& val) const { return val.get_obj(); }
};

struct Get_String_type_Helper {
  const String_type& operator()(const Value& val) const { return val.get_str(); }
};

template <class Pred, class Conv>
struct Pred_Conv_Pair {
  Pred pred;
  Conv conv;
};

const Pred_Conv_Pair<Type_Checker, Get_Object_Helper> get_obj{Type_Checker{obj_type},
                                                              Get_Object_Helper{}};
const Pred_Conv_Pair<Type_Checker, Get_String_type_Helper> get_str{Type_Checker{str_type},
                                                                   Get_String_type_Helper{}};

// The filtered range over a const or a mutable array.
template <class Arr, class Pred, class Conv,
          std::enable_if_t<std::is_same_v<std::remove_const_t<Arr>, Array>, int> = 0>
auto operator|(Arr& r, const Pred_Conv_Pair<Pred, Conv>& f)
{
  auto first = boost::make_filter_iterator(f.pred, r.begin(), r.end());
  auto last = boost::make_filter_iterator(f.pred, r.end(), r.end());
  return boost::make_iterator_range(boost::make_transform_iterator(first, f.conv),
                                    boost::make_transform_iterator(last, f.conv));
}

// Makes result a one-element array holding a value made from param.
template <class T>
void params_to_array(Value& result, T param)
{
  Array arr;
  arr.push_back(Value(std::move(param)));
  result = Value(std::move(arr));
}

// Inserts key -> value built from args unless the key is already there. When it is, nothing is
// built and nothing is taken from args: an object handed over by move (a unique pointer, say)
// stays with the caller, who sees false as the inserted flag.
template <class Map, class Key, class... Args>
auto compat_emplace(Map& m, Key&& key, Args&&... args)
{
  return m.try_emplace(std::forward<Key>(key), std::forward<Args>(args)...);
}

} // namespace json_spirit
