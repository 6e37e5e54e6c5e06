// Scripts run as argument vectors without a shell.
#include "platform/job/execute_script.h"
#include "testbed/fixtures/log_capture.h"

#include <ace/Log_Record.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include <csignal>
#include <cstdlib>

#include <unistd.h>

namespace {

// Keeps each record's message text in arrival order; the mutex lets lines() copy the list while
// log() may still be appending.
class Lines : public ACE_Log_Msg_Callback {
public:
  void log(ACE_Log_Record& r) override
  {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(r.msg_data());
  }
  std::vector<std::string> lines() const
  {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }

private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

TEST(Execute_Script, SplitsCommandLinesWithoutInterpretingThem)
{
  struct Case {
    const char* line;
    bool ok;
    std::vector<std::string> argv;
  };
  // Quotes group words and a backslash escapes a space, yet an unbalanced quote, a trailing
  // backslash or a newline rejects the line; shell syntax such as backticks, $( ) and pipes stays
  // literal words.
  const Case cases[] = {
      {"", true, {}},
      {"  \t ", true, {}},
      {"a  b\tc", true, {"a", "b", "c"}},
      {"echo '$HOME; rm -rf /'", true, {"echo", "$HOME; rm -rf /"}},
      {R"(say "a \"b\" c" d\ e)", true, {"say", "a \"b\" c", "d e"}},
      {"x '' y", true, {"x", "", "y"}},
      {"it's", false, {}},
      {"trailing\\", false, {}},
      {"two\nlines", false, {}},
      {"a `b` $(c) | d > e", true, {"a", "`b`", "$(c)", "|", "d", ">", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> argv;
    EXPECT_EQ(split_command_line(c.line, argv), c.ok);
    // The vector is compared only on success; what a rejected line leaves in argv is not checked.
    if (c.ok) {
      EXPECT_EQ(argv, c.argv);
    }
  }
}

TEST(Execute_Script, RunsTheProgramAndReportsItsStatus)
{
  struct Case {
    const char* script;
    int ok;
  };
  // ok is 1 only for a zero exit, and an empty script counts as that; a nonzero exit, death by
  // signal, a missing program and an unsplittable line all give 0.
  const Case cases[] = {
      {"", 1},
      {"true", 1},
      {"false", 0},
      {"sh -c 'exit 3'", 0},
      {"sh -c 'kill -9 $$'", 0},
      {"/nonexistent/program", 0},
      {"no-such-program-anywhere", 0},
      {"echo 'unbalanced", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    testbed::Log_Capture log;
    EXPECT_EQ(execute_script(c.script, true, nullptr), c.ok);
  }
}

// The host ignores SIGXFSZ; a script gets the default: a write past its file-size limit ends
// the writer by the signal (153 in the shell) as it would from a shell.
TEST(Execute_Script, TheScriptGetsTheDefaultFileSizeSignal)
{
  // mkstemp rewrites the XXXXXX in place, so the template must be a writable array.
  char file[] = "/tmp/execute-script-XXXXXX";
  const int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  // The test process ignores SIGXFSZ the way the host does, and restores the old action
  // afterwards.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  testbed::Log_Capture log;
  // The file arrives as $0; the inner test exits 0 only when the subshell's status is 153, so ok
  // is 1 only if the script got the default signal action.
  const int ok = execute_script(
      std::string("sh -c 'ulimit -f 0; (echo x > \"$0\"); test $? = 153' ") + file, true, nullptr);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ::unlink(file);
  EXPECT_EQ(ok, 1);
}

TEST(Execute_Script, OutputLinesGoToTheCallbackVerbatim)
{
  auto lines = std::make_shared<Lines>();
  // The quoted argument reaches sh literally as $0; stderr lines also reach the callback, and the
  // unterminated "tail" still arrives as the last line.
  ASSERT_NE(execute_script("sh -c 'echo \"$0\"; echo err >&2; printf tail' '$HOME;echo x'", false,
                           lines),
            0);
  EXPECT_EQ(lines->lines(), (std::vector<std::string>{"$HOME;echo x", "err", "tail"}));

  // With the second argument true, the callback receives no lines.
  auto quiet = std::make_shared<Lines>();
  ASSERT_NE(execute_script("echo hidden", true, quiet), 0);
  EXPECT_TRUE(quiet->lines().empty());
}

} // namespace
