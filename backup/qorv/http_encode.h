#pragma once
// URL (percent) encoding. Letters, digits and - _ . ~ are always kept; '/' is kept unless
// HTTP_ENCODE_SLASH is set; each reserved character of the HTTP_KEEP_* flags is kept when its
// flag is set; a blank becomes '+' with HTTP_ENCODE_SPACE_AS_PLUS; every other byte becomes '%'
// and two hex digits (upper-case with HTTP_ENCODE_UPPER_HEX). Query strings use flags 3.
#include <ace/Basic_Types.h>

enum : ACE_UINT64 {
  HTTP_ENCODE_SLASH = 0x1,
  HTTP_ENCODE_SPACE_AS_PLUS = 0x2,
  HTTP_ENCODE_UPPER_HEX = 0x4,
  HTTP_KEEP_COLON = 0x8,
  HTTP_KEEP_LPAREN = 0x10,
  HTTP_KEEP_RPAREN = 0x20,
  HTTP_KEEP_APOSTROPHE = 0x40,
  HTTP_KEEP_ASTERISK = 0x80,
  HTTP_KEEP_EXCLAMATION = 0x200,
  HTTP_KEEP_HASH = 0x400,
  HTTP_KEEP_DOLLAR = 0x800,
  HTTP_KEEP_AMPERSAND = 0x1000,
  HTTP_KEEP_PLUS = 0x2000,
  HTTP_KEEP_COMMA = 0x4000,
  HTTP_KEEP_SEMICOLON = 0x8000,
  HTTP_KEEP_EQUALS = 0x10000,
  HTTP_KEEP_QUESTION = 0x20000,
  HTTP_KEEP_AT = 0x40000,
};

// Flag that keeps the reserved character c, 0 for any other character.
inline ACE_UINT64 http_keep_flag_i(unsigned char c)
{
  switch (c) {
  case ':': return HTTP_KEEP_COLON;
  case '(': return HTTP_KEEP_LPAREN;
  case ')': return HTTP_KEEP_RPAREN;
  case '\'': return HTTP_KEEP_APOSTROPHE;
  case '*': return HTTP_KEEP_ASTERISK;
  case '!': return HTTP_KEEP_EXCLAMATION;
  case '#': return HTTP_KEEP_HASH;
  case '$': return HTTP_KEEP_DOLLAR;
  case '&': return HTTP_KEEP_AMPERSAND;
  case '+': return HTTP_KEEP_PLUS;
  case ',': return HTTP_KEEP_COMMA;
  case ';': return HTTP_KEEP_SEMICOLON;
  case '=': return HTTP_KEEP_EQUALS;
  case '?': return HTTP_KEEP_QUESTION;
  case '@': return HTTP_KEEP_AT;
  default: return 0;
  }
}

// Writes the encoding of str through `result` and returns the iterator past the last byte.
template <class OutputIterator>
OutputIterator http_encode_copy_i(const char* str, ACE_UINT64 flags, OutputIterator result)
{
  const char* const digits =
      (flags & HTTP_ENCODE_UPPER_HEX) != 0 ? "0123456789ABCDEF" : "0123456789abcdef";
  for (const char* p = str; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    const ACE_UINT64 keep = http_keep_flag_i(c);
    if (unreserved || (c == '/' && (flags & HTTP_ENCODE_SLASH) == 0) ||
        (keep != 0 && (flags & keep) != 0)) {
      *result++ = static_cast<char>(c);
    } else if (c == ' ' && (flags & HTTP_ENCODE_SPACE_AS_PLUS) != 0) {
      *result++ = '+';
    } else {
      *result++ = '%';
      *result++ = digits[c >> 4];
      *result++ = digits[c & 0xf];
    }
  }
  return result;
}

// Writes the encoding of str through `result`; false (nothing written) for a null or empty str.
template <class OutputIterator>
bool http_encode_string_i(const char* str, ACE_UINT64 flags, OutputIterator result)
{
  if (str == nullptr || *str == '\0')
    return false;
  http_encode_copy_i(str, flags, result);
  return true;
}
