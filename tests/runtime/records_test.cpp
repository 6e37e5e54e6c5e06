/*
 * Checks three small helpers. A default Job_Event_ID has id 0, and File_Options takes only a block
 * size and leaves its flags off. String_Arg points at the caller's text without copying it and is
 * empty for null. enable_fd_cloexec sets FD_CLOEXEC and reports -1 for a closed or invalid
 * descriptor.
 */
#include "backup/qorv/job_event_id.h"
#include "platform/runtime/fd_cloexec.h"
#include "platform/runtime/file_options.h"
#include "platform/runtime/string_arg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(Small_Records, defaults)
{
  EXPECT_EQ(Job_Event_ID().id(), 0u);

  const File_Options o(4096);
  EXPECT_EQ(o.block_size, 4096u);
  EXPECT_EQ(o.discard_cache, 0);
  EXPECT_FALSE(o.read_ahead);
  EXPECT_EQ(o.sync_close, 0);
  EXPECT_EQ(o.sync, 0);

  const std::string empty;
  const String_Arg from_empty(empty);
  ASSERT_NE(from_empty.c_str(), nullptr);
  EXPECT_TRUE(from_empty.empty());
  const std::string text = "vol-1";
  // The same pointer comes back, so String_Arg must not outlive the string it was built from.
  EXPECT_EQ(String_Arg(text).c_str(), text.c_str());  // no copy
  EXPECT_TRUE(String_Arg(static_cast<const char*>(nullptr)).empty());
}

TEST(Fd_Cloexec, sets_the_flag_and_refuses_bad_descriptors)
{
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Precondition: open without O_CLOEXEC leaves the flag clear, so the later check shows
  // enable_fd_cloexec set it.
  ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(enable_fd_cloexec(fd), 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(enable_fd_cloexec(fd), 0);  // already set: still fine
  ::close(fd);
  // fd was closed just above, so fcntl fails and errno is EBADF.
  EXPECT_EQ(enable_fd_cloexec(fd), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(enable_fd_cloexec(ACE_INVALID_HANDLE), -1);
}

} // namespace
