/*
 * Holds the settings of one servant process and finds its program on disk. reset replaces every
 * setting and the process options together, so a Servant reused for another task keeps nothing a
 * previous start-up callback added. resolve_program changes nothing and checks each candidate with
 * stat and access.
 */
#include "platform/servant/servant.h"

#include "platform/host/host_settings.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Room for a long LD_LIBRARY_PATH and the variables the callbacks add.
constexpr std::size_t ENV_BUFFER = 64 * 1024;
constexpr std::size_t ENV_ARGS = 256;

bool is_executable_file(const std::string& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::unique_ptr<ACE_Process_Options> fresh_options()
{
  // The first argument makes the child inherit the agent's environment; the sizes bound the buffer
  // and the number of entries that setenv can add.
  return std::make_unique<ACE_Process_Options>(true, ACE_Process_Options::DEFAULT_COMMAND_LINE_BUF_LEN,
                                               ENV_BUFFER, ENV_ARGS);
}

} // namespace

Servant::Servant() : options_(fresh_options()) {}

Servant::~Servant() = default;

int Servant::reset(const char* program, const char* configuration, const char* working_directory,
                   const char* const* args, const char* name)
{
  // This is checked before anything changes, so a failed call leaves the previous settings in
  // place.
  if (program == nullptr || *program == '\0' || configuration == nullptr || *configuration == '\0') {
    errno = EINVAL;
    return -1;
  }
  program_ = program;
  configuration_ = configuration;
  working_directory_ = working_directory != nullptr ? working_directory : "";
  args_.clear();
  for (; args != nullptr && *args != nullptr; ++args)
    args_.emplace_back(*args);
  name_ = name != nullptr && *name != '\0' ? name : "servant";
  options_ = fresh_options();
  return 0;
}

void Servant::set_log_msg_callback(std::shared_ptr<ACE_Log_Msg_Callback> log_cb)
{
  log_cb_ = std::move(log_cb);
}

std::string Servant::resolve_program() const
{
  if (program_.empty())
    return std::string();
  if (program_.find('/') != std::string::npos)
    return is_executable_file(program_) ? program_ : std::string();
  // Searched in order, and the first match wins: the folders of FC_SERVANT_PATH, the install
  // folder's bin, then the build's starter folder when the build defines one. Example: "/a::/b"
  // adds /a and /b.
  std::vector<std::string> dirs;
  if (const char* const path = std::getenv("FC_SERVANT_PATH")) {
    const std::string p = path;
    std::size_t start = 0;
    while (start <= p.size()) {
      std::size_t end = p.find(':', start);
      if (end == std::string::npos)
        end = p.size();
      // An empty element would mean the current folder: never searched.
      if (end > start)
        dirs.push_back(p.substr(start, end - start));
      start = end + 1;
    }
  }
  dirs.push_back(Host_Settings::install_dir() + "/bin");
#ifdef FC_BUILD_STARTER_DIR
  dirs.push_back(FC_BUILD_STARTER_DIR);
#endif
  for (const std::string& d : dirs) {
    const std::string candidate = d + "/" + program_;
    if (is_executable_file(candidate))
      return candidate;
  }
  return std::string();
}
