/*
 * Validates pool-relative paths and pool folder URLs by splitting on '/' and rejecting empty, "."
 * and ".." components.
 */
#include "platform/client_io/pool_path.h"

namespace client_io {
namespace {

bool safe_components(const std::string& p, std::size_t from)
{
  std::size_t start = from;
  // Using <= lets a trailing '/' produce a final empty component, so "a/b/" fails as "a//b" does.
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos)
      end = p.size();
    const std::string c = p.substr(start, end - start);
    if (c.empty() || c == "." || c == "..")
      return false;
    start = end + 1;
  }
  return true;
}

} // namespace

bool is_safe_pool_path(const std::string& path)
{
  if (path.empty() || path[0] == '/' || path.find('\0') != std::string::npos)
    return false;
  return safe_components(path, 0);
}

std::string pool_url_to_folder(const std::string& url)
{
  static const std::string scheme = "file://";
  std::string p = url.compare(0, scheme.size(), scheme) == 0 ? url.substr(scheme.size()) : url;
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos)
    return std::string();
  // "/" is handled apart because splitting it after the leading '/' would find one empty
  // component.
  if (p == "/")
    return p;
  // Starting at 1 skips the leading '/', which would otherwise read as an empty first component.
  if (!safe_components(p, 1))
    return std::string();
  return p;
}

} // namespace client_io
