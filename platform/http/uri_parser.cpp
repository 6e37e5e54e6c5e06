/*
 * Parses an absolute URL by slicing the text: the scheme before "://", the authority up to the
 * first '/', '?' or '#', then the fragment, query and path from the rest. Parts are built in a
 * local URI and copied out only on success, so the caller's URI stays as it was on failure. path()
 * decodes percent escapes when asked.
 */
#include "platform/http/uri_parser.h"

#include <cctype>
#include <cstring>

namespace {

// Gives 0 to 15 for a hex digit of either case, -1 for any other character.
int hex_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

} // namespace

std::string URI::path(bool decoded) const
{
  std::string const p = path_.empty() ? "/" : path_;
  if (!decoded)
    return p;
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    // Both digits must exist and be hex: "%41" becomes "A", while "%4" at the end or "%zz" is
    // copied unchanged.
    if (p[i] == '%' && i + 2 < p.size() && hex_value(p[i + 1]) >= 0 && hex_value(p[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(p[i + 1]) * 16 + hex_value(p[i + 2]));
      i += 2;
    } else {
      out += p[i];
    }
  }
  return out;
}

bool URI_Parser::parse(const char* text, URI& uri)
{
  if (text == nullptr)
    return false;
  std::string const s(text);
  // This check runs before any splitting, so one blank or control byte anywhere fails the whole
  // parse.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f)
      return false;
  size_t const colon = s.find("://");
  if (colon == std::string::npos || colon == 0)
    return false;
  URI u;
  u.scheme_ = s.substr(0, colon);
  for (char c : u.scheme_)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  size_t const auth_begin = colon + 3;
  size_t const auth_end = s.find_first_of("/?#", auth_begin);
  std::string auth = s.substr(auth_begin, auth_end == std::string::npos ? std::string::npos : auth_end - auth_begin);
  // rfind makes the last '@' end the user information: "a@b@host" leaves "host".
  size_t const at = auth.rfind('@');
  if (at != std::string::npos)
    auth = auth.substr(at + 1);  // user information is not kept
  std::string port;
  // A bracketed literal keeps the host without its brackets, and only ':' may follow the closing
  // bracket.
  if (!auth.empty() && auth[0] == '[') {
    size_t const close = auth.find(']');
    if (close == std::string::npos)
      return false;
    u.host_ = auth.substr(1, close - 1);
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':')
        return false;
      port = auth.substr(close + 2);
    }
  } else {
    // The first colon splits host from port, so "a:b:c" gives the port "b:c", which the digit
    // check refuses.
    size_t const pc = auth.find(':');
    u.host_ = auth.substr(0, pc);
    if (pc != std::string::npos)
      port = auth.substr(pc + 1);
  }
  if (u.host_.empty())
    return false;
  if (!port.empty()) {
    // The length limit keeps stoul from overflowing; "65536" passes it and is then refused by the
    // range check. "host:" leaves the port at 0.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      return false;
    unsigned long const n = std::stoul(port);
    if (n > 65535)
      return false;
    u.port_ = static_cast<uint16_t>(n);
  }
  if (auth_end != std::string::npos) {
    std::string rest = s.substr(auth_end);
    // The fragment is cut first, so a '?' inside the fragment stays part of the fragment.
    size_t const hash = rest.find('#');
    if (hash != std::string::npos) {
      u.fragment_ = rest.substr(hash + 1);
      rest.resize(hash);
    }
    size_t const q = rest.find('?');
    if (q != std::string::npos) {
      u.query_ = rest.substr(q + 1);
      rest.resize(q);
    }
    u.path_ = rest;
  }
  uri = u;
  return true;
}
