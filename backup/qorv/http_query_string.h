#pragma once
// Appends key=value pairs to a query string:
//
//   std::string q;
//   HTTP_Query_String_Builder_T<std::back_insert_iterator<std::string>> b(std::back_inserter(q), false);
//   b("offset", 0, true, nullptr)("limit", 100, true, nullptr);   // offset=0&limit=100
//
// A null or empty key appends nothing; a null value appends the key alone; an empty value the
// key and "=". Keys and values are URL-encoded with flags 3 when asked.
#include "backup/qorv/http_encode.h"
#include "backup/qorv/string_format.h"

#include <type_traits>

template <class OutputIterator>
class HTTP_Query_String_Builder_T {
public:
  HTTP_Query_String_Builder_T(OutputIterator iter, bool sep) : iter_(iter), sep_(sep) {}

  HTTP_Query_String_Builder_T& operator()(const char* key, const char* val, bool encode_key,
                                          bool encode_val, const char* key_prefix)
  {
    if (key == nullptr || *key == '\0')
      return *this;
    if (sep_)
      *iter_++ = '&';
    else
      sep_ = true;
    write_i(key_prefix, encode_key);
    write_i(key, encode_key);
    if (val == nullptr)
      return *this;
    *iter_++ = '=';
    write_i(val, encode_val);
    return *this;
  }

  // An integer or enumerator value, written in decimal without encoding.
  template <class V, class = std::enable_if_t<std::is_integral<V>::value || std::is_enum<V>::value>>
  HTTP_Query_String_Builder_T& operator()(const char* key, V val, bool encode_key,
                                          const char* key_prefix)
  {
    const snprintf_t<21> text("%lld", static_cast<long long>(val));  // fits any 64-bit number
    return (*this)(key, text.c_str(), encode_key, false, key_prefix);
  }

private:
  void write_i(const char* s, bool encode)
  {
    if (s == nullptr || *s == '\0')
      return;
    if (encode) {
      iter_ = http_encode_copy_i(s, HTTP_ENCODE_SLASH | HTTP_ENCODE_SPACE_AS_PLUS, iter_);
      return;
    }
    for (; *s != '\0'; ++s)
      *iter_++ = *s;
  }

  OutputIterator iter_;
  bool sep_;
};
