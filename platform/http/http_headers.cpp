/*
 * Keeps an ordered vector of (name, value) fields and validates everything that enters it: put and
 * add refuse names that are not HTTP tokens and values holding CR, LF or NUL, so to_string can
 * never emit an extra header line. Lookups are a linear scan through find_i and return the first
 * match. parse_line turns received lines into fields, folding continuation lines and repeated
 * names. The free functions map HTTP_Head numbers to names, look for a token in a list value, and
 * parse Content-Length strictly.
 */
#include "platform/http/http_headers.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace {

// Entry i names HTTP_Head value i, so this table and lower_names must keep exactly the enum's
// order; a shifted entry would make put(HTTP_HEAD_X, ...) write a different header.
const char* const canonical_names[HTTP_HEAD_COUNT] = {
  "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Accept-Ranges", "Allow",
  "Authorization", "Cache-Control", "Connection", "Content-Disposition", "Content-Encoding",
  "Content-Language", "Content-Length", "Content-Location", "Content-MD5", "Content-Range",
  "Content-Type", "Cookie", "Date", "ETag", "Expect", "Expires", "From", "Host", "If-Match",
  "If-Modified-Since", "If-None-Match", "If-Range", "If-Unmodified-Since", "Last-Modified",
  "Location", "Max-Forwards", "Origin", "Pragma", "Proxy-Authenticate", "Proxy-Authorization",
  "Range", "Referer", "Retry-After", "Server", "Set-Cookie", "Transfer-Encoding", "Upgrade",
  "User-Agent", "Vary", "Via", "Warning", "WWW-Authenticate", "X-Auth-Token", "X-Access-Key",
};

const char* const lower_names[HTTP_HEAD_COUNT] = {
  "accept", "accept-charset", "accept-encoding", "accept-language", "accept-ranges", "allow",
  "authorization", "cache-control", "connection", "content-disposition", "content-encoding",
  "content-language", "content-length", "content-location", "content-md5", "content-range",
  "content-type", "cookie", "date", "etag", "expect", "expires", "from", "host", "if-match",
  "if-modified-since", "if-none-match", "if-range", "if-unmodified-since", "last-modified",
  "location", "max-forwards", "origin", "pragma", "proxy-authenticate", "proxy-authorization",
  "range", "referer", "retry-after", "server", "set-cookie", "transfer-encoding", "upgrade",
  "user-agent", "vary", "via", "warning", "www-authenticate", "x-auth-token", "x-access-key",
};

// Only space and tab count as blanks; CR and LF are never trimmed here, they are refused by
// is_safe_value instead.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// RFC 7230 tchar.
bool is_token_char(unsigned char c)
{
  if (std::isalnum(c))
    return true;
  // strchr also matches the string's terminating NUL when c is 0, hence the explicit c != '\0'.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(const char* s, std::size_t n)
{
  // An empty name is not a token, so put("", v) and a line starting with ':' are refused.
  if (s == nullptr || n == 0)
    return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!is_token_char(static_cast<unsigned char>(s[i])))
      return false;
  return true;
}

bool is_safe_value(const char* s, std::size_t n)
{
  // Any CR, LF or NUL makes the value unsafe; this single check is what stops a value from
  // starting a new header line.
  for (std::size_t i = 0; i < n; ++i)
    if (s[i] == '\r' || s[i] == '\n' || s[i] == '\0')
      return false;
  return true;
}

bool equal_names(const std::string& a, const char* b, bool ignore_case)
{
  // strcasecmp compares up to the first NUL; names stored here never hold one because they passed
  // is_token.
  return ignore_case ? ::strcasecmp(a.c_str(), b) == 0 : a == b;
}

} // namespace

const char* http_head_string(int head, int lower)
{
  // Negative numbers and HTTP_HEAD_COUNT or above get null, which makes get return null and put
  // return -1.
  if (head < 0 || head >= HTTP_HEAD_COUNT)
    return nullptr;
  return lower != 0 ? lower_names[head] : canonical_names[head];
}

bool http_header_value_match(const char* value, const char* token, char sep)
{
  // An empty token is refused, so it can never match an empty element such as the one in "a,,b".
  if (value == nullptr || token == nullptr || *token == '\0')
    return false;
  const std::size_t token_len = std::strlen(token);
  const char* p = value;
  for (;;) {
    const char* const stop = std::strchr(p, sep);
    const char* e = stop != nullptr ? stop : p + std::strlen(p);
    const char* b = p;
    while (b < e && is_blank(*b))
      ++b;
    while (e > b && is_blank(e[-1]))
      --e;
    // For value "gzip , br", token "br", sep ',': the second element " br" trims to "br", two
    // bytes, and matches. "brotli" would fail on its length before any compare.
    if (static_cast<std::size_t>(e - b) == token_len && ::strncasecmp(b, token, token_len) == 0)
      return true;
    if (stop == nullptr)
      return false;
    p = stop + 1;
  }
}

bool http_parse_content_length(const char* value, unsigned long long& out)
{
  if (value == nullptr)
    return false;
  const char* p = value;
  while (is_blank(*p))
    ++p;
  // The first non-blank byte must be a digit: "+5", "-1" and an all-blank value all fail here.
  if (*p < '0' || *p > '9')
    return false;
  constexpr unsigned long long max = std::numeric_limits<unsigned long long>::max();
  unsigned long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned d = static_cast<unsigned>(*p - '0');
    // Overflow check before multiplying. With v = 1844674407370955161, digit 5 gives (max - 5) /
    // 10 = 1844674407370955161, not greater, so v becomes exactly 2^64 - 1; digit 6 gives
    // 1844674407370955160, which is smaller, so the value is refused.
    if (v > (max - d) / 10)
      return false;
    v = v * 10 + d;
  }
  while (is_blank(*p))
    ++p;
  // Anything after the trailing blanks, such as ", 5" or "abc", refuses the whole value, and out
  // is left untouched.
  if (*p != '\0')
    return false;
  out = v;
  return true;
}

// Linear scan returning the first field of that name in table order; the const overload is the
// same search.
std::vector<HTTP_Headers::Field>::iterator HTTP_Headers::find_i(const char* name, bool ignore_case)
{
  return std::find_if(fields_.begin(), fields_.end(),
                      [&](const Field& f) { return equal_names(f.name, name, ignore_case); });
}

std::vector<HTTP_Headers::Field>::const_iterator HTTP_Headers::find_i(const char* name,
                                                                      bool ignore_case) const
{
  return std::find_if(fields_.begin(), fields_.end(),
                      [&](const Field& f) { return equal_names(f.name, name, ignore_case); });
}

const char* HTTP_Headers::get(const char* name, bool ignore_case) const
{
  if (name == nullptr)
    return nullptr;
  const auto it = find_i(name, ignore_case);
  // The pointer points into the stored string and stays valid only until the table is next
  // changed.
  return it != fields_.end() ? it->value.c_str() : nullptr;
}

const char* HTTP_Headers::get(int head, bool ignore_case) const
{
  const char* const name = http_head_string(head, 0);
  return name != nullptr ? get(name, ignore_case) : nullptr;
}

int HTTP_Headers::put(const char* name, const char* value, bool ignore_case)
{
  // Both arguments are checked before the table is touched, so a refused put leaves it exactly as
  // it was.
  if (name == nullptr || !is_token(name, std::strlen(name)))
    return -1;
  if (value != nullptr && !is_safe_value(value, std::strlen(value)))
    return -1;
  auto first = find_i(name, ignore_case);
  // This branch covers removal (null value) and a name not yet present; in the latter the
  // remove_if finds nothing and the new field goes to the end.
  if (value == nullptr || first == fields_.end()) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const Field& f) { return equal_names(f.name, name, ignore_case); }),
                  fields_.end());
    if (value != nullptr)
      fields_.push_back(Field{name, value});
    return 0;
  }
  // The first field keeps its position and original spelling; later duplicates go. Fields A:1,
  // B:2, a:3 with put("A", "9") become A:9, B:2.
  first->value = value;
  const auto rest = std::remove_if(first + 1, fields_.end(), [&](const Field& f) {
    return equal_names(f.name, name, ignore_case);
  });
  fields_.erase(rest, fields_.end());
  return 0;
}

int HTTP_Headers::put(int head, const char* value, bool ignore_case)
{
  const char* const name = http_head_string(head, 0);
  return name != nullptr ? put(name, value, ignore_case) : -1;
}

int HTTP_Headers::add(const char* name, const char* value)
{
  // No lookup: add is how several fields of one name, such as Set-Cookie, are sent.
  if (name == nullptr || value == nullptr || !is_token(name, std::strlen(name)) ||
      !is_safe_value(value, std::strlen(value)))
    return -1;
  fields_.push_back(Field{name, value});
  return 0;
}

bool HTTP_Headers::parse_line(const char* line, std::size_t len)
{
  if (line == nullptr)
    return false;
  // Strip the line end: CRLF, or a bare LF.
  if (len > 0 && line[len - 1] == '\n')
    --len;
  // Checked after the LF so both "x\r\n" and "x\r" lose their line end.
  if (len > 0 && line[len - 1] == '\r')
    --len;
  // The whole line is checked, so a CR or LF left inside the line refuses it.
  if (len == 0 || !is_safe_value(line, len))
    return false;

  const char* const end = line + len;
  if (is_blank(line[0])) {
    // A folded continuation of the previous field.
    if (fields_.empty())
      return false;
    const char* b = line;
    while (b < end && is_blank(*b))
      ++b;
    const char* e = end;
    while (e > b && is_blank(e[-1]))
      --e;
    // An all-blank continuation line adds nothing but is still accepted.
    if (b < e) {
      std::string& v = fields_.back().value;
      // Parts are joined with a single space: a value "a" continued by "   b  " becomes "a b".
      if (!v.empty())
        v += ' ';
      v.append(b, e);
    }
    return true;
  }

  const char* const colon = static_cast<const char*>(std::memchr(line, ':', len));
  // The name is everything before the first colon and must be a token, so "Name : v" (a blank
  // before the colon) is refused.
  if (colon == nullptr || !is_token(line, static_cast<std::size_t>(colon - line)))
    return false;
  const std::string name(line, colon);
  const char* b = colon + 1;
  while (b < end && is_blank(*b))
    ++b;
  const char* e = end;
  while (e > b && is_blank(e[-1]))
    --e;
  const std::string value(b, e);

  // Received names always match case-insensitively, whatever put and get are told.
  const auto it = find_i(name.c_str(), true);
  // Set-Cookie values can themselves hold commas, so joining them with ", " would merge cookies;
  // each one stays a separate field.
  if (it == fields_.end() || ::strcasecmp(name.c_str(), "Set-Cookie") == 0) {
    fields_.push_back(Field{name, value});
  } else if (!value.empty()) {
    if (!it->value.empty())
      it->value += ", ";
    it->value += value;
  }
  return true;
}

std::string HTTP_Headers::to_string() const
{
  std::string out;
  for (const Field& f : fields_) {
    // Names and values are written unescaped, which is why put, add and parse_line refuse CR, LF
    // and NUL.
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  return out;
}
