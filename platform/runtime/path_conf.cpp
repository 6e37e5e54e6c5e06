/*
 * Builds the agent's paths. Fixed install paths are placed under FC_ROOT_DIR with $COMPONENT
 * replaced, and names from outside are checked to be single path components. Path_Conf joins
 * prefix, id and basename and can make the directories.
 */
#include "platform/runtime/path_conf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace {

const char component_placeholder[] = "$COMPONENT";

// Makes every missing directory of `dir` (absolute or relative), the last one with `last_mode`.
int make_dirs(const std::string& dir, mode_t last_mode)
{
  std::string::size_type pos = 0;
  for (;;) {
    // Each pass takes the prefix up to the next slash, searching from pos + 1 so that a leading
    // '/' never gives an empty first part. For "a/b/c" it makes "a", then "a/b", then "a/b/c" with
    // last_mode.
    pos = dir.find('/', pos + 1);
    const bool last = pos == std::string::npos;
    const std::string part = last ? dir : dir.substr(0, pos);
    // An existing directory (EEXIST) counts as made, and its mode is left as it is.
    if (!part.empty() && ::mkdir(part.c_str(), last ? last_mode : 0755) != 0 && errno != EEXIST)
      return errno;
    if (last)
      return 0;
  }
}

} // namespace

bool is_safe_path_name(const char* name)
{
  if (name == nullptr || *name == '\0')
    return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
    return false;
  return std::strchr(name, '/') == nullptr;
}

bool is_safe_path_name(const std::string& name)
{
  // This overload also refuses an embedded NUL, which the C-string check stops at and would never
  // see.
  return name.find('\0') == std::string::npos && is_safe_path_name(name.c_str());
}

std::string agent_component()
{
  const char* const env = std::getenv("FC_COMPONENT");
  return is_safe_path_name(env) ? std::string(env) : std::string("agent");
}

std::string expand_fixed_path(const char* fixed)
{
  std::string out;
  const char* const root = std::getenv("FC_ROOT_DIR");
  if (root != nullptr)
    out = root;
  // Trailing slashes are dropped, so a root of "/" becomes empty and the paths start at the file
  // system root.
  while (!out.empty() && out.back() == '/')
    out.pop_back();
  if (fixed == nullptr)
    return out;
  std::string path = fixed;
  const std::string component = agent_component();
  // The search resumes after the inserted name, so a component name that itself contains
  // "$COMPONENT" is not expanded again.
  for (std::string::size_type at = path.find(component_placeholder); at != std::string::npos;
       at = path.find(component_placeholder, at + component.size()))
    path.replace(at, sizeof component_placeholder - 1, component);
  // A slash is added only when a root is set and the path is relative, since an absolute path
  // already starts with one.
  if (!path.empty() && path.front() != '/' && !out.empty())
    out += '/';
  return out + path;
}

Path_Conf::Path_Conf(const char* prefix, const char* id, bool create, const char* basename,
                     mode_t mode)
{
  // A refused basename returns here, before build_i could make any directory, so valid_ stays
  // false.
  if (!is_safe_path_name(basename))
    return;
  build_i(prefix, id, create, basename, mode);
}

Path_Conf::Path_Conf(const char* prefix, const char* id, bool create, mode_t mode)
{
  build_i(prefix, id, create, nullptr, mode);
}

void Path_Conf::build_i(const char* prefix, const char* id, bool create, const char* basename,
                        mode_t mode)
{
  if (!is_safe_path_name(id))
    return;
  std::string dir = expand_fixed_path(prefix);
  dir += '/';
  dir += id;
  // A mkdir failure is only recorded: valid_ still becomes true, so callers check mkdir_error() as
  // well.
  if (create)
    mkdir_error_ = make_dirs(dir, mode);
  path_ = dir;
  if (basename != nullptr) {
    path_ += '/';
    path_ += basename;
  }
  valid_ = true;
}
