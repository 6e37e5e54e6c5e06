// The fixed-block file reader and writer: blocks from any offset, buffered writes that land at
// their offsets, and failures that are reported by the call that meets them or by close().
#include "platform/runtime/fixed_block_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using Reader = Fixed_Block_File_Reader_T<char>;
using Writer = Fixed_Block_File_Writer_T<char>;

class Fixed_Block_File : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/fc-fbf-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/dev";
    std::ofstream(path_) << std::string(64 * 1024, 'z');
  }
  void TearDown() override
  {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string contents() const
  {
    std::ifstream in(path_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::string dir_, path_;
};

TEST_F(Fixed_Block_File, the_reader_hands_out_one_block_from_wherever_it_was_put)
{
  std::string want = contents();
  for (std::size_t i = 0; i < want.size(); ++i)
    want[i] = static_cast<char>('a' + i % 23);
  std::ofstream(path_) << want;
  Reader r;
  ASSERT_TRUE(r.open(path_.c_str(), O_RDONLY | O_CLOEXEC, File_Options(8192), 0640, false));
  ASSERT_EQ(r.seek(1000, SEEK_SET), 1000);
  void* data = nullptr;
  int length = 0;
  ASSERT_TRUE(r.read(data, length));
  ASSERT_EQ(length, 8192);
  EXPECT_EQ(std::string(static_cast<char*>(data), length), want.substr(1000, 8192));
  ASSERT_TRUE(r.read(data, length));
  EXPECT_EQ(std::string(static_cast<char*>(data), length), want.substr(9192, 8192));
  // The last block is short, past the end there is nothing.
  ASSERT_EQ(r.seek(-100, SEEK_END), static_cast<off64_t>(want.size() - 100));
  ASSERT_TRUE(r.read(data, length));
  EXPECT_EQ(length, 100);
  ASSERT_TRUE(r.read(data, length));
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(r.close());
}

TEST_F(Fixed_Block_File, buffered_writes_land_at_their_offsets_once_flushed)
{
  Writer w;
  ASSERT_TRUE(w.open(path_.c_str(), O_WRONLY | O_CLOEXEC, false, 0640, File_Options(4096)));
  std::string want = contents();
  const auto put = [&](off64_t at, const std::string& bytes) {
    if (w.tell() != at) {
      ASSERT_EQ(w.seek(at, SEEK_SET), at);
    }
    ASSERT_TRUE(w.write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0));
    want.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
  };
  put(0, std::string(100, 'a'));       // buffered
  put(100, std::string(10000, 'b'));   // crosses blocks
  put(30000, std::string(5, 'c'));     // a seek writes out what was pending
  put(30005, std::string(8192, 'd'));  // whole blocks straight through
  put(50000, std::string(3, 'e'));
  EXPECT_NE(contents(), want) << "the last bytes are still buffered";
  ASSERT_TRUE(w.close());
  EXPECT_EQ(contents(), want);
}

TEST_F(Fixed_Block_File, a_writer_opened_without_write_access_refuses_at_open)
{
  Writer w;
  EXPECT_FALSE(w.open(path_.c_str(), O_CLOEXEC, false, 0640, File_Options(4096)));
  EXPECT_EQ(w.last_error(), EINVAL);
  EXPECT_FALSE(w);
}

// A write the file system refuses (here: the file size limit) fails flush, sync and close, and
// every write after it: nothing pretends that the lost block was written.
TEST_F(Fixed_Block_File, a_refused_block_write_is_reported_by_flush_and_close)
{
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Writer w;
  bool opened = w.open(path_.c_str(), O_WRONLY | O_CLOEXEC, false, 0640, File_Options(4096));
  const std::string bytes(100, 'x');
  bool wrote = opened && w.seek(20 * 1024, SEEK_SET) == 20 * 1024 &&
               w.write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0);
  const bool flushed = w.flush();
  const int err = w.last_error();
  const bool again = w.write(bytes.data(), 1, 0);
  const bool closed = w.close();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(wrote) << "the bytes were only buffered";
  EXPECT_FALSE(flushed);
  EXPECT_EQ(err, EFBIG);
  EXPECT_FALSE(again);
  EXPECT_FALSE(closed);
}

} // namespace
