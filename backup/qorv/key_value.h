#pragma once
// Constant name tables: static arrays of rows ending in a row whose key is null; that last row's
// value stands for none of the names.
//
//   const Key2_Value_T<int> kinds[] = {{"DSWARE", 6, 0}, {"normal", 6, 2}, {nullptr, 0, 3}};
//   get_key_value_entry(kinds, "normal")->value;   // 2
#include <cstddef>
#include <cstring>
#include <type_traits>

template <class V>
struct Key2_Value_T {
  const char* key;   // null only in the last row
  std::size_t len;   // strlen(key); 0 in the last row
  V value;
};

namespace qorv_detail {
template <class V>
constexpr bool is_text_v = std::is_same_v<std::decay_t<V>, const char*> ||
                           std::is_same_v<std::decay_t<V>, char*>;

template <class V>
struct identity {
  using type = V;
};
} // namespace qorv_detail

// The row whose value equals value, or the last row (whose key is null).
template <class V, std::enable_if_t<!qorv_detail::is_text_v<V>, int> = 0>
const Key2_Value_T<V>* get_key_value_entry(const Key2_Value_T<V>* table,
                                           typename qorv_detail::identity<V>::type value)
{
  const Key2_Value_T<V>* row = table;
  while (row->key != nullptr && !(row->value == value))
    ++row;
  return row;
}

// The row whose key is the whole text key (case-sensitive), or the last row; a null key
// matches nothing.
template <class V>
const Key2_Value_T<V>* get_key_value_entry(const Key2_Value_T<V>* table, const char* key)
{
  const Key2_Value_T<V>* row = table;
  while (row->key != nullptr && (key == nullptr || std::strcmp(row->key, key) != 0))
    ++row;
  return row;
}

// The row whose key equals the len characters at key (a slice of a longer text will do).
template <class V>
const Key2_Value_T<V>* get_key_value_entry(const Key2_Value_T<V>* table, const char* key,
                                           std::size_t len)
{
  const Key2_Value_T<V>* row = table;
  while (row->key != nullptr &&
         (row->len != len || key == nullptr || std::memcmp(row->key, key, len) != 0))
    ++row;
  return row;
}
