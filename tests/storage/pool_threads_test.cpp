// The connection factory of a restore used by many chunk workers at once.
#include "platform/client_io/image_block_reader.h"
#include "platform/client_io/io_connection_factory.h"
#include "tests/storage/pool_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using storage_test::Pool_Fixture;

// Eight images are written with distinct offsets i << 20. Eight threads then each take their own
// connection from one factory and read one image. A thread counts as good only if its open, read,
// byte check and close all succeed.
TEST_F(Pool_Fixture, factory_serves_many_workers_at_once)
{
  set_pools({{"p1", pool_folder()}});
  Client_IO_Ex w;
  ASSERT_TRUE(w.connect(pool_folder(), Client_IO_Base::Options()));
  constexpr int images = 8;
  for (int i = 0; i < images; ++i)
    ASSERT_TRUE(write_image(w, "h/" + std::to_string(i) + ".img", {{std::uint64_t(i) << 20, 300000}}));

  IO_Connection_Factory factory;
  ASSERT_TRUE(factory.init(IO_Connection_Factory::Options()));
  std::atomic<int> good{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < images; ++i)
    workers.emplace_back([&, i] {
      // Every thread calls the same factory at once, and each gets a Client_IO_Ex of its own.
      std::unique_ptr<Client_IO_Ex> io = factory("p1");
      // A failed connection or open returns without counting, and the final EXPECT_EQ then reports
      // it.
      if (!io || !io->open("h/" + std::to_string(i) + ".img", Client_IO::OPEN_READ, 0, 0))
        return;
      bool bytes_ok = true;
      const bool ok = Image_Block_Reader::read_blocks_align(
          *io,
          [&](const char* b, std::uint64_t n, std::int64_t off) {
            // Each byte must equal the low byte of its absolute offset, so a block delivered at
            // the wrong offset or from another image fails.
            for (std::uint64_t k = 0; k < n; ++k)
              bytes_ok = bytes_ok && b[k] == static_cast<char>(off + k);
            return true;
          },
          65536);
      if (ok && bytes_ok && io->close())
        ++good;
    });
  for (std::thread& t : workers)
    t.join();
  EXPECT_EQ(images, good.load());
}

} // namespace
