#pragma once
// Renderings of values for the messages of failed checks.
#include <boost/lexical_cast.hpp>

#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace qorv {

// Decimal text for arithmetic values; "type(address)" for anything else.
template <class T>
std::string to_string(const T& v)
{
  if constexpr (std::is_arithmetic_v<T> && sizeof(T) == 1 && !std::is_same_v<T, bool>) {
    return boost::lexical_cast<std::string>(static_cast<int>(v));  // a number, not a character
  } else if constexpr (std::is_arithmetic_v<T>) {
    return boost::lexical_cast<std::string>(v);
  } else {
    std::ostringstream os;
    os << typeid(T).name() << "(" << static_cast<const void*>(&v) << ")";
    return os.str();
  }
}

// Empty when the value renders as its own expression text (a literal), else prefix+text+suffix.
template <class T>
std::string to_string_if_ne(const T& v, const char* expr, const char* prefix, const char* suffix)
{
  std::string text = to_string(v);
  if (expr != nullptr && text == expr)
    return std::string();
  std::string out = prefix != nullptr ? prefix : "";
  out += text;
  out += suffix != nullptr ? suffix : "";
  return out;
}

} // namespace qorv

template <class T>
std::string to_string_for_qorv_check_macro(const T& v, const char* expr)
{
  return qorv::to_string_if_ne(v, expr, "(", ")");
}
