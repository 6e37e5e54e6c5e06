// Storage pools from the settings, options fitted to a pool, and the connection factory of a
// restore reading what a backup wrote through the pool's host folder.
#include "platform/client_io/image_block_reader.h"
#include "platform/client_io/image_writer.h"
#include "platform/client_io/io_connection_factory.h"
#include "testbed/fixtures/log_capture.h"
#include "tests/storage/pool_fixture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using storage_test::Pool_Fixture;

TEST_F(Pool_Fixture, pool_information_comes_from_the_host_settings)
{
  set_pools({{"p1", "file://" + pool_folder()}, {"gone", "/nonexistent/pool"}, {"web", "http://x/y"}});
  Pool_Info info;
  // Every lookup here passes the same trailing arguments. Only the pool id, the second string and
  // the &why pointer change.
  ASSERT_TRUE(get_pool_info("p1", "dev", info, false, 3, nullptr, true, nullptr, nullptr, false));
  EXPECT_EQ("p1", info.uuid);
  EXPECT_EQ("pool p1", info.name);
  EXPECT_EQ("file://" + pool_folder(), info.url);
  EXPECT_TRUE(info.device_exists);
  EXPECT_FALSE(info.s3_enabled);

  testbed::Log_Capture log;
  std::string why;
  // An unknown id returns false and leaves a reason in why that names the missing pool.
  EXPECT_FALSE(get_pool_info("p9", "", info, false, 3, nullptr, true, &why, nullptr, false));
  EXPECT_NE(std::string::npos, why.find("no storage pool p9"));
  ASSERT_TRUE(get_pool_info("gone", "", info, false, 3, nullptr, true, nullptr, nullptr, false));
  EXPECT_FALSE(info.device_exists);
  Client_IO_Base::Options o;
  EXPECT_FALSE(set_options_by_pool(o, info));

  EXPECT_FALSE(get_pool_info("web", "", info, false, 3, nullptr, true, &why, nullptr, false));
  EXPECT_NE(std::string::npos, why.find("no folder URL"));
}

TEST_F(Pool_Fixture, a_process_without_settings_reads_the_settings_file)
{
  write_settings_file(R"({"storage_pools": [{"uuid": "p2", "name": "second", "url": ")" +
                      pool_folder() + R"(", "host_uuid": "h"}]})");
  Pool_Info info;
  ASSERT_TRUE(get_pool_info("p2", "", info, false, 3, nullptr, true, nullptr, nullptr, false));
  EXPECT_EQ("second", info.name);
  EXPECT_EQ("h", info.host_uuid);
  EXPECT_EQ("file://" + pool_folder(), info.url);
  testbed::Log_Capture log;
  // The lookup of p2 that succeeded above is expected to fail once the file holds unparseable
  // text, so each lookup reads the file again.
  write_settings_file("not json");
  std::string why;
  EXPECT_FALSE(get_pool_info("p2", "", info, false, 3, nullptr, true, &why, nullptr, false));
  EXPECT_NE(std::string::npos, why.find("cannot read the host settings"));
}

// Per the table, COMPR_NONE stays as it is, while AUTO, LZOP and ZSTD all come out as ZSTD. Each
// run also copies the pool's preferred source address and its single node address into the
// options.
TEST(Pool_Options, fitted_to_the_pool)
{
  Pool_Info pool;
  pool.preferred_source_address = "10.1.1.1";
  pool.node_addrs = {{1, "n1"}};
  struct Case {
    Compression_Method in, out;
  } cases[] = {{COMPR_NONE, COMPR_NONE}, {COMPR_AUTO, COMPR_ZSTD}, {COMPR_LZOP, COMPR_ZSTD},
               {COMPR_ZSTD, COMPR_ZSTD}};
  for (const Case& c : cases) {
    Client_IO_Base::Options o;
    o.compression_method = c.in;
    ASSERT_TRUE(set_options_by_pool(o, pool));
    EXPECT_EQ(c.out, o.compression_method);
    EXPECT_EQ("10.1.1.1", o.preferred_source_address);
    EXPECT_EQ(1u, o.node_addresses.size());
  }
  testbed::Log_Capture log;
  Client_IO_Base::Options o;
  // The same pool with server_side_encryption set is refused.
  pool.server_side_encryption = true;
  EXPECT_FALSE(set_options_by_pool(o, pool));
}

TEST_F(Pool_Fixture, a_restore_reads_what_a_backup_wrote)
{
  set_pools({{"p1", pool_folder()}});
  Pool_Info info;
  ASSERT_TRUE(get_pool_info("p1", "", info, false, 3, nullptr, true, nullptr, nullptr, false));
  // The backup connects to the pool's URL and its host folder, as the job gives it.
  Client_IO_Base::Options o;
  o.compression_method = COMPR_AUTO;
  ASSERT_TRUE(set_options_by_pool(o, info));
  Client_IO_Ex w;
  // The backup's connection carries host-1 in its URL, so the image lands under host-1 in the pool
  // folder.
  ASSERT_TRUE(w.connect(info.url + "/host-1", o)) << w.error_text();
  ASSERT_TRUE(write_image(w, "def/act/disk/0.zst", {{4096, 5000}}));

  IO_Connection_Factory factory;
  // A default-constructed factory tests false and hands out nullptr until init succeeds.
  EXPECT_FALSE(factory);
  EXPECT_EQ(nullptr, factory("p1"));
  IO_Connection_Factory::Options fo;
  EXPECT_FALSE(fo.is_restore);
  EXPECT_EQ(0, fo.port);
  fo.is_restore = true;
  fo.client_io_opts.compression_method = COMPR_AUTO;
  // fo is moved into init and is not used afterwards.
  ASSERT_TRUE(factory.init(std::move(fo)));
  EXPECT_TRUE(factory);
  std::unique_ptr<Client_IO_Ex> io = factory("p1");
  ASSERT_NE(nullptr, io);
  // The factory's connection is to the pool itself, so the path carries the host-1/ prefix that
  // the backup had in its URL instead.
  ASSERT_TRUE(io->open("host-1/def/act/disk/0.zst", Client_IO::OPEN_READ, 0, 0)) << io->error_text();
  std::uint64_t bytes = 0;
  ASSERT_TRUE(Image_Block_Reader::read_blocks_align(
      io.get(), [&](const char*, std::uint64_t n, std::int64_t) { bytes += n; return true; }, 0));
  // The callback sums the lengths it is given, and the total must equal the 5000 bytes written
  // above.
  EXPECT_EQ(5000u, bytes);
  testbed::Log_Capture log;
  // Even after a successful init, a pool id missing from the settings yields nullptr.
  EXPECT_EQ(nullptr, factory("unknown-pool"));
}

} // namespace
