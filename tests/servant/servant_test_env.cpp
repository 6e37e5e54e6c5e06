/*
 * Locates the build's binaries and the scratch root for the servant tests, prepares a Servant with
 * the test starter and service configuration, and reads /proc to list the test's child processes
 * and to tell when a process is gone. Kept_Log gathers log records under a mutex, so a test can
 * read them while a servant is still logging. Two global environments are registered at static
 * initialisation: one provides the scratch root and one adds ThreadSanitizer suppressions before
 * any servant starts.
 */
#include "tests/servant/servant_test_env.h"

#include "testbed/fixtures/scratch_root.h"

#include <ace/Log_Record.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <unistd.h>

namespace servant_test {

std::string binary_dir()
{
  const char* const dir = std::getenv("FC_BINARY_DIR");
  // Falls back to the current directory when FC_BINARY_DIR is unset.
  return dir != nullptr ? dir : ".";
}

std::string svc_conf()
{
  return binary_dir() + "/tests/servant/servant_test_svc.conf";
}

std::string scratch()
{
  return testbed::Scratch_Root_Environment::dir();
}

int prepare(Servant& s, const std::string& name)
{
  return s.reset((binary_dir() + "/host/starter/starter").c_str(), svc_conf().c_str(), nullptr,
                 nullptr, name.c_str());
}

namespace {

// The state letter and the parent of a process, from /proc/<pid>/stat; false when the process
// is gone, also when it went while the file was being read (the read then throws).
bool read_stat(int pid, char& state, int& ppid)
{
  std::string text;
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return false;
  }
  // Parsing starts after the last ')' because the command name in parentheses may contain spaces
  // or ')'. In "123 (a b) S 45 ..." this yields state 'S' and parent 45.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos)
    return false;
  std::istringstream rest(text.substr(close + 1));
  return static_cast<bool>(rest >> state >> ppid);
}

} // namespace

std::vector<int> children()
{
  std::vector<int> out;
  const int self = static_cast<int>(::getpid());
  DIR* const d = ::opendir("/proc");
  if (d == nullptr)
    return out;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not wholly digits, such as "self" or "net".
    if (end == e->d_name || *end != '\0')
      continue;
    char state = 0;
    int ppid = 0;
    // A process that vanished between readdir and the stat read is simply left out.
    if (read_stat(static_cast<int>(pid), state, ppid) && ppid == self)
      out.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  return out;
}

bool process_gone(int pid)
{
  char state = 0;
  int ppid = 0;
  if (!read_stat(pid, state, ppid))
    return true;
  // A zombie still parented to this process is not gone, because the test must reap it; a zombie
  // with another parent is left for that parent to reap.
  return state == 'Z' && ppid != static_cast<int>(::getpid());
}

void Kept_Log::log(ACE_Log_Record& record)
{
  std::lock_guard<std::mutex> guard(lock_);
  // The record's type is cast to a log priority; the text is copied from the record under the
  // lock.
  lines_.push_back({static_cast<ACE_Log_Priority>(record.type()), record.msg_data()});
}

std::vector<Kept_Log::Line> Kept_Log::lines() const
{
  std::lock_guard<std::mutex> guard(lock_);
  // Returns a copy, so callers can iterate while servants keep logging.
  return lines_;
}

bool Kept_Log::contains(const std::string& text) const
{
  std::lock_guard<std::mutex> guard(lock_);
  for (const Line& l : lines_)
    if (l.text.find(text) != std::string::npos)
      return true;
  return false;
}

namespace {

// Servants of a ThreadSanitizer build get the tests' suppressions, named last: a later
// "suppressions=" replaces an earlier one.
class Tsan_Environment : public ::testing::Environment {
public:
  void SetUp() override
  {
    const char* const src = std::getenv("FC_SOURCE_DIR");
    std::string opts = std::string("suppressions=") + (src != nullptr ? src : ".") +
                       "/tests/tsan.supp";
    // The existing options come first and the suppressions last, so this file wins over any
    // earlier "suppressions=".
    if (const char* const old = std::getenv("TSAN_OPTIONS"))
      opts = std::string(old) + ":" + opts;
    ::setenv("TSAN_OPTIONS", opts.c_str(), 1);
  }
};

[[maybe_unused]] ::testing::Environment* const scratch_env =
    ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);
[[maybe_unused]] ::testing::Environment* const tsan_env =
    ::testing::AddGlobalTestEnvironment(new Tsan_Environment);

} // namespace

} // namespace servant_test
