/*
 * Reads and edits the environment that ACE_Process_Options gives a child process, kept as a list
 * of NAME=VALUE entries in env_argv. A later entry for a name wins over an earlier one, and both
 * process_options_getenv and process_options_environment follow that rule.
 * prepend_process_options_env therefore only has to add a new entry.
 */
#include "platform/servant/process_env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace {

bool valid_name(const char* name)
{
  return name != nullptr && *name != '\0' && std::strchr(name, '=') == nullptr;
}

// Appends the non-empty ':'-separated elements of `path` to `out`.
void append_elements(const std::string& path, std::string& out)
{
  std::size_t start = 0;
  // The <= lets a trailing element, and an empty path, go through the loop once. Example:
  // "/a::/b:" appends "/a" and "/b".
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos)
      end = path.size();
    if (end > start) {
      if (!out.empty())
        out += ':';
      out.append(path, start, end - start);
    }
    start = end + 1;
  }
}

} // namespace

bool process_options_getenv(ACE_Process_Options& options, const std::string& name,
                            std::string& value)
{
  bool found = false;
  ACE_TCHAR* const* env = options.env_argv();
  for (; env != nullptr && *env != nullptr; ++env) {
    const char* const e = *env;
    // The '=' check keeps a longer name that starts the same way, such as NAMEX for NAME, from
    // matching.
    if (std::strncmp(e, name.c_str(), name.size()) == 0 && e[name.size()] == '=') {
      value = e + name.size() + 1;
      found = true;
    }
  }
  return found;
}

bool prepend_process_options_env(ACE_Process_Options& options, const char* name,
                                 const char* value)
{
  if (!valid_name(name) || value == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::string current;
  if (!process_options_getenv(options, name, current) && options.inherit_environment()) {
    const char* const inherited = std::getenv(name);
    if (inherited != nullptr)
      current = inherited;
  }
  std::string joined;
  // Example: the value "/opt/lib:" over the current ":/usr/lib" gives "/opt/lib:/usr/lib";
  // duplicate elements are kept.
  append_elements(value, joined);
  append_elements(current, joined);
  if (options.setenv(name, "%s", joined.c_str()) != 0) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

std::vector<std::string> process_options_environment(ACE_Process_Options& options)
{
  // Ordered by name, so the child sees one value per variable whatever the settings' order.
  std::map<std::string, std::string> vars;
  auto add = [&vars](const char* e) {
    const char* const eq = std::strchr(e, '=');
    if (eq == nullptr || eq == e)
      return;
    // Entries without '=' or with an empty name are skipped. A later entry replaces an earlier
    // one, so the options' settings, added after the inherited environment, win.
    vars[std::string(e, eq)] = eq + 1;
  };
  if (options.inherit_environment())
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
      add(*e);
  ACE_TCHAR* const* env = options.env_argv();
  for (; env != nullptr && *env != nullptr; ++env)
    add(*env);
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& v : vars)
    out.push_back(v.first + "=" + v.second);
  return out;
}
