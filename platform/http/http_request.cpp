/*
 * Builds request targets from a path and an optional query. The path is percent-encoded unless it
 * was given already encoded, and append_query adds pairs passed through http_query_encode. target
 * joins the two and validates the result; http_method_string gives the method word sent with it.
 */
#include "platform/http/http_request.h"

#include <cstring>

const char* http_method_string(int method)
{
  // Indexed by HTTP_Method value; slot 0 stays null so HTTP_METHOD_UNKNOWN has no name.
  static const char* const names[] = {nullptr, "OPTIONS", "HEAD", "GET", "POST", "PUT",
                                      "DELETE", "TRACE", "CONNECT", "PATCH"};
  if (method <= HTTP_METHOD_UNKNOWN || method > HTTP_METHOD_PATCH)
    return nullptr;
  return names[method];
}

namespace {

const char kHex[] = "0123456789abcdef";

bool is_unreserved(unsigned char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Reserved characters that keep their meaning in a target given unencoded.
bool is_kept_in_target(unsigned char c)
{
  return is_unreserved(c) || std::strchr("/?&=:@!$'()*+,;", c) != nullptr;
}

void put_escaped(std::string& out, unsigned char c)
{
  out += '%';
  // The high nibble comes first: byte 0xE9 becomes "%e9".
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

} // namespace

std::string http_query_encode(const char* text)
{
  std::string out;
  // A null text yields an empty string. "a b&c" becomes "a+b%26c".
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    auto const c = static_cast<unsigned char>(*p);
    if (is_unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      put_escaped(out, c);
  }
  return out;
}

HTTP_Request::HTTP_Request(HTTP_Method method, const char* uri, bool encoded)
  : method_(method), uri_(uri != nullptr ? uri : ""), encoded_(encoded)
{
}

HTTP_Request::HTTP_Request(HTTP_Method method, const std::string& uri, bool encoded)
  : method_(method), uri_(uri), encoded_(encoded)
{
}

void HTTP_Request::append_query(const char* key, const char* value)
{
  if (key == nullptr || *key == '\0')
    return;
  // '?' is used only when nothing was appended yet and the URI has no query of its own:
  // "/v1/list?x=1" gets "&k=v".
  query_ += query_.empty() && uri_.find('?') == std::string::npos ? '?' : '&';
  query_ += http_query_encode(key);
  if (value != nullptr) {
    query_ += '=';
    query_ += http_query_encode(value);
  }
}

bool HTTP_Request::target(std::string& out) const
{
  if (uri_.empty() || uri_[0] != '/')
    return false;
  std::string t;
  t.reserve(uri_.size() + query_.size());
  for (char ch : uri_) {
    auto const c = static_cast<unsigned char>(ch);
    if (encoded_) {
      // An already-encoded URI is checked, not changed: blanks, control bytes, DEL, non-ASCII
      // bytes and '#' refuse the target.
      if (c <= 0x20 || c >= 0x7f || c == '#')
        return false;
      t += ch;
    } else if (is_kept_in_target(c)) {
      t += ch;
    } else {
      // Unencoded mode also escapes '%', so "/a b%" becomes "/a%20b%25".
      put_escaped(t, c);
    }
  }
  // The query was encoded by append_query and goes out as it is.
  t += query_;
  // out is written only on success; on failure it keeps whatever the caller had there.
  out.swap(t);
  return true;
}
