// FC_TLS_CA_FILE naming something that is not a regular file: the session is refused at once
// with a reason that names the file, and nothing waits on it (a FIFO without a writer would
// hold an fopen for ever, deaf to a job's cancel).
#include "platform/http/http_session.h"
#include "testbed/fixtures/log_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

namespace {

// Far beyond what making a session takes: reaching it means the session waits on the file.
constexpr std::chrono::seconds HANG_GUARD(30);

struct Outcome {
  bool made = false;
  std::string why;
};

TEST(CA_File, a_fifo_or_a_folder_is_refused_at_once_as_no_regular_file)
{
  const std::string base = ::testing::TempDir() + "fc-ca-file-" + std::to_string(::getpid());
  const std::string fifo = base + ".fifo";
  const std::string folder = base + ".d";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::string path;
  } const cases[] = {
      {"FIFO without a writer", fifo},
      {"folder", folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::setenv("FC_TLS_CA_FILE", c.path.c_str(), 1), 0);
    testbed::Log_Capture log;
    std::future<Outcome> made = std::async(std::launch::async, [] {
      Outcome o;
      HTTP_Session_var s = HTTP_Session_Factory::create("127.0.0.1", 7443, true, nullptr, 1,
                                                        nullptr, false, 10, 10, 10, 0, &o.why);
      o.made = s.get() != nullptr;
      return o;
    });
    if (made.wait_for(HANG_GUARD) != std::future_status::ready) {
      // Let the stuck open go (a writer arrives and leaves at once), so the test can end; on
      // Linux an O_RDWR open of a FIFO never waits.
      const int w = ::open(c.path.c_str(), O_RDWR | O_CLOEXEC);
      if (w >= 0)
        ::close(w);
      made.wait();
      ADD_FAILURE() << "making the session waited on " << c.path;
      continue;
    }
    const Outcome o = made.get();
    EXPECT_FALSE(o.made);
    EXPECT_EQ(o.why, "the CA file '" + c.path +
                         "' of FC_TLS_CA_FILE cannot be read: it is not a regular file");
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to read the CA file '" + c.path +
                                           "' of FC_TLS_CA_FILE: it is not a regular file.\n"));
  }
  ::unsetenv("FC_TLS_CA_FILE");
  ::unlink(fifo.c_str());
  ::rmdir(folder.c_str());
}

} // namespace
