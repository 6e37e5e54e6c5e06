// Chunk workers of one disk read the same RBD image at once.
#include "tests/ceph/ceph_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// The Ceph libraries are not built for ThreadSanitizer and hand data between their own threads
// through code it cannot see: what those threads do among themselves is theirs. Accesses made
// from libraries that are not instrumented are left out; this test's own code still counts.
extern "C" const char* __tsan_default_options()
{
  return "ignore_noninstrumented_modules=1";
}

extern "C" const char* __tsan_default_suppressions()
{
  return "race:libceph-common.so\n"
         "race:librados.so\n"
         "race:librbd.so\n"
         "called_from_lib:libceph-common.so\n"
         "called_from_lib:librados.so\n"
         "called_from_lib:librbd.so\n"
         "deadlock:libceph-common.so\n";
}

namespace {

using ceph_test::Cluster;

constexpr unsigned long long MiB = 1ull << 20;

char byte_at(unsigned long long off)
{
  return static_cast<char>((off * 131 + (off >> 16)) & 0xff);
}

TEST_F(Cluster, many_threads_read_one_image)
{
  const std::string url = new_image_url();
  ASSERT_TRUE(client_->create_image(url, 16 * MiB));
  ceph::Ceph_Image img;
  ASSERT_TRUE(client_->open_image(url, img, false));
  std::string data(16 * MiB, '\0');
  for (unsigned long long i = 0; i < data.size(); ++i)
    data[i] = byte_at(i);
  ASSERT_EQ(static_cast<ssize_t>(data.size()), img.write(0, data.size(), data.data(), 0));
  ASSERT_TRUE(img.flush());

  constexpr int workers = 4;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < workers; ++t)
    threads.emplace_back([&, t] {
      std::string buf(MiB, '\0');  // each reader has its own buffer
      bool ok = true;
      for (unsigned long long off = t * MiB; off < 16 * MiB && ok; off += workers * MiB) {
        ok = img.read(off, MiB, &buf[0], 0) == static_cast<ssize_t>(MiB);
        for (unsigned long long i = 0; i < MiB && ok; ++i)
          ok = buf[i] == byte_at(off + i);
      }
      if (ok)
        ++good;
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(workers, good.load());
}

} // namespace
