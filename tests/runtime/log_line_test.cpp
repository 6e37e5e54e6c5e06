// Log records as lines: values with CR, LF or escapes can neither rewrite nor forge a line.
#include "platform/runtime/log_line.h"

#include <ace/Log_Msg.h>

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(Log_Line, ControlCharactersFromValuesAreEscaped)
{
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"plain text\n", "plain text\n"},
      {"host 'a\r\nX: y' refused\n", "host 'a\\r\n  X: y' refused\n"},
      {"bell\a esc\x1b[2J del\x7f nul-less\x01\n", "bell\\x07 esc\\x1b[2J del\\x7f nul-less\\x01\n"},
      {"tab\tand back\\slash\n", "tab\tand back\\slash\n"},
      // The record's own continuation lines are indented already and stay as they are.
      {"options:\n  channels = 2\n  parallel_vms = 1\n", "options:\n  channels = 2\n  parallel_vms = 1\n"},
      {"a\n\nb\n", "a\n  \n  b\n"},
      {"no final newline", "no final newline"},
      {"UTF-8 \xc3\xa9t\xc3\xa9\n", "UTF-8 \xc3\xa9t\xc3\xa9\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string once = log_line_text(c.text);
    EXPECT_EQ(once, c.line);
    EXPECT_EQ(log_line_text(once.c_str()), once) << "escaping twice changes nothing";
  }
  EXPECT_EQ(log_line_text(nullptr), "");
}

TEST(Log_Line, TheBackendWritesEveryRecordMadeSafe)
{
  char path[] = "/tmp/log_line_test.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  {
    Line_Log_Backend backend(fd);
    const std::string forged = "vm-1\r\n2026-01-01 job succeeded";
    ACE_DEBUG((LM_INFO, "Backing up VM %s.\n", forged.c_str()));
    ACE_ERROR((LM_ERROR, "Second record.\n"));
  }
  // Restored: records no longer reach the descriptor.
  ACE_DEBUG((LM_INFO, "after the backend is gone\n"));
  std::string written(4096, '\0');
  const ssize_t n = ::pread(fd, &written[0], written.size(), 0);
  ::close(fd);
  ASSERT_GE(n, 0);
  written.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(written, "Backing up VM vm-1\\r\n  2026-01-01 job succeeded.\nSecond record.\n");
}

} // namespace
