#pragma once
// The header table of an HTTP request or response: (name, value) fields kept in the order they
// were put or received, looked up by name or by the numeric identifiers of http_head_string.
#include <cstddef>
#include <string>
#include <vector>

// Numeric identifiers of the well-known headers (stable numbers: callers store them).
enum HTTP_Head {
  HTTP_HEAD_ACCEPT = 0,
  HTTP_HEAD_ACCEPT_CHARSET = 1,
  HTTP_HEAD_ACCEPT_ENCODING = 2,
  HTTP_HEAD_ACCEPT_LANGUAGE = 3,
  HTTP_HEAD_ACCEPT_RANGES = 4,
  HTTP_HEAD_ALLOW = 5,
  HTTP_HEAD_AUTHORIZATION = 6,
  HTTP_HEAD_CACHE_CONTROL = 7,
  HTTP_HEAD_CONNECTION = 8,
  HTTP_HEAD_CONTENT_DISPOSITION = 9,
  HTTP_HEAD_CONTENT_ENCODING = 10,
  HTTP_HEAD_CONTENT_LANGUAGE = 11,
  HTTP_HEAD_CONTENT_LENGTH = 12,
  HTTP_HEAD_CONTENT_LOCATION = 13,
  HTTP_HEAD_CONTENT_MD5 = 14,
  HTTP_HEAD_CONTENT_RANGE = 15,
  HTTP_HEAD_CONTENT_TYPE = 16,
  HTTP_HEAD_COOKIE = 17,
  HTTP_HEAD_DATE = 18,
  HTTP_HEAD_ETAG = 19,
  HTTP_HEAD_EXPECT = 20,
  HTTP_HEAD_EXPIRES = 21,
  HTTP_HEAD_FROM = 22,
  HTTP_HEAD_HOST = 23,
  HTTP_HEAD_IF_MATCH = 24,
  HTTP_HEAD_IF_MODIFIED_SINCE = 25,
  HTTP_HEAD_IF_NONE_MATCH = 26,
  HTTP_HEAD_IF_RANGE = 27,
  HTTP_HEAD_IF_UNMODIFIED_SINCE = 28,
  HTTP_HEAD_LAST_MODIFIED = 29,
  HTTP_HEAD_LOCATION = 30,
  HTTP_HEAD_MAX_FORWARDS = 31,
  HTTP_HEAD_ORIGIN = 32,
  HTTP_HEAD_PRAGMA = 33,
  HTTP_HEAD_PROXY_AUTHENTICATE = 34,
  HTTP_HEAD_PROXY_AUTHORIZATION = 35,
  HTTP_HEAD_RANGE = 36,
  HTTP_HEAD_REFERER = 37,
  HTTP_HEAD_RETRY_AFTER = 38,
  HTTP_HEAD_SERVER = 39,
  HTTP_HEAD_SET_COOKIE = 40,
  HTTP_HEAD_TRANSFER_ENCODING = 41,
  HTTP_HEAD_UPGRADE = 42,
  HTTP_HEAD_USER_AGENT = 43,
  HTTP_HEAD_VARY = 44,
  HTTP_HEAD_VIA = 45,
  HTTP_HEAD_WARNING = 46,
  HTTP_HEAD_WWW_AUTHENTICATE = 47,
  HTTP_HEAD_X_AUTH_TOKEN = 48,
  HTTP_HEAD_X_ACCESS_KEY = 49,
  HTTP_HEAD_COUNT
};

// The name of a header identifier ("Content-Length"; all lower case when `lower` is not 0), or
// null for a number outside the table.
const char* http_head_string(int head, int lower);

// True when `value` holds `token` as one of its `sep`-separated elements; blanks around an
// element are ignored and letters compare case-insensitively ("Keep-Alive, Close" holds "close").
bool http_header_value_match(const char* value, const char* token, char sep);

// Parses a Content-Length value: one or more decimal digits, optionally surrounded by blanks,
// nothing else, and no larger than 2^64 - 1. False (out untouched) otherwise: a sign, a second
// number ("5, 5"), trailing text or an empty value are refused rather than guessed at.
bool http_parse_content_length(const char* value, unsigned long long& out);

class HTTP_Headers {
public:
  struct Field {
    std::string name;
    std::string value;
  };
  using const_iterator = std::vector<Field>::const_iterator;

  // The value of the first field with that name, null when there is none. `ignore_case`
  // compares names case-insensitively, as HTTP wants; the callers always pass true.
  const char* get(const char* name, bool ignore_case = true) const;
  const char* get(int head, bool ignore_case = true) const;

  // Sets a field: the first field of that name takes the value (later ones of the same name are
  // dropped), else a new field is appended. A null value removes every field of that name.
  // Returns 0, or -1 for an unknown identifier, a name that is not an HTTP token, or a value
  // holding CR, LF or NUL (which would let the value inject further header lines).
  int put(const char* name, const char* value, bool ignore_case = true);
  int put(int head, const char* value, bool ignore_case = true);

  // Appends a field even when one of that name exists; same refusals as put.
  int add(const char* name, const char* value);

  // Takes one received header line, "Name: value" with or without its CRLF. A line that starts
  // with a blank continues the previous field's value. A repeated name is folded into the first
  // field as "first, second" (Set-Cookie fields stay apart). Returns false, storing nothing, for
  // an empty line, a line without a colon, a name that is not a token (blanks before the colon
  // included) and a value holding CR, LF or NUL.
  bool parse_line(const char* line, std::size_t len);

  // "Name: value\r\n" for every field, in order.
  std::string to_string() const;

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  const Field& operator[](std::size_t i) const { return fields_[i]; }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  void clear() { fields_.clear(); }

private:
  std::vector<Field>::iterator find_i(const char* name, bool ignore_case);
  std::vector<Field>::const_iterator find_i(const char* name, bool ignore_case) const;

  std::vector<Field> fields_;
};
