#include "backup/fusioncompute/agent/common/urn_uri.h"

#include <boost/regex.hpp>

namespace fusioncompute {

namespace {

// Compiled when the library loads; only read afterwards, so any thread may use them.
const boost::regex RE_SITE_URI("/service/sites/(\\w+).*");
const boost::regex RE_SITE_URN("urn:sites:(\\w+).*");

const char URN_PREFIX[] = "urn:sites:";
const char URI_PREFIX[] = "/service/sites/";

bool is_segment_char_i(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// "sites<sep>seg<sep>seg...": every segment non-empty, of allowed characters, without "..".
bool valid_segments_i(const std::string& text, size_t from, char sep)
{
  if (text.find("..", from) != std::string::npos)
    return false;
  size_t seg_len = 0;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == sep) {
      if (seg_len == 0)
        return false;
      seg_len = 0;
    } else if (is_segment_char_i(c)) {
      ++seg_len;
    } else {
      return false;
    }
  }
  return seg_len != 0;
}

// Copies text[from..] behind `head`, turning every `from_sep` into `to_sep`.
bool convert_i(const std::string& text, const char* prefix, size_t prefix_len, size_t keep_from,
               char from_sep, const char* head, char to_sep, std::string& out)
{
  out.clear();
  if (text.compare(0, prefix_len, prefix) != 0)
    return false;
  if (!valid_segments_i(text, keep_from, from_sep))
    return false;
  out = head;
  out.reserve(out.size() + text.size() - keep_from);
  for (size_t i = keep_from; i < text.size(); ++i)
    out += text[i] == from_sep ? to_sep : text[i];
  return true;
}

bool search_site_i(const boost::regex& re, const std::string& text, std::string& site_id)
{
  boost::smatch m;
  if (!boost::regex_search(text, m, re))
    return false;
  site_id = m[1].str();
  return true;
}

} // namespace

bool urn_to_uri(const std::string& urn, std::string& uri)
{
  // "urn:" is dropped, "sites:..." is kept.
  return convert_i(urn, URN_PREFIX, sizeof(URN_PREFIX) - 1, 4, ':', "/service/", '/', uri);
}

bool uri_to_urn(const std::string& uri, std::string& urn)
{
  // "/service/" is dropped, "sites/..." is kept.
  return convert_i(uri, URI_PREFIX, sizeof(URI_PREFIX) - 1, 9, '/', "urn:", ':', urn);
}

bool get_site_from_uri(const std::string& uri, std::string& site_id)
{
  return search_site_i(RE_SITE_URI, uri, site_id);
}

bool get_site_from_urn(const std::string& urn, std::string& site_id)
{
  return search_site_i(RE_SITE_URN, urn, site_id);
}

} // namespace fusioncompute
