// The Ceph wrappers against a real one-node cluster: changed blocks between snapshots are the
// bytes the test wrote, reads at a snapshot, chunk images written into an RBD image, a client
// that cannot reach its monitor, and the settings a configuration file may change.
#include "platform/ceph/ceph_image_writer.h"
#include "platform/client_io/image_writer.h"
#include "platform/host/host_settings.h"
#include "testbed/fixtures/log_capture.h"
#include "tests/ceph/ceph_fixture.h"
#include "tests/storage/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

using ceph_test::Cluster;

constexpr unsigned long long KiB = 1ull << 10;
constexpr unsigned long long MiB = 1ull << 20;

// Expected byte at image offset off for write generation gen. For example, off 0 gives 7 and off 1
// gives 38 at gen 1. off*31 alone repeats every 256 bytes; the off>>12 term adds one per 4 KiB
// page, so equal offsets in different pages differ.
char pattern(unsigned long long off, int gen)
{
  return static_cast<char>((off * 31 + static_cast<unsigned long long>(gen) * 7 + (off >> 12)) & 0xff);
}

// The whole range goes in one write. A failed assertion returns only from fill, so the calling
// test keeps running.
void fill(ceph::Ceph_Image& img, unsigned long long off, unsigned long long len, int gen)
{
  std::string buf(len, '\0');
  for (unsigned long long i = 0; i < len; ++i)
    buf[i] = pattern(off + i, gen);
  ASSERT_EQ(static_cast<ssize_t>(len), img.write(off, len, buf.data(), 0)) << img.error_text();
}

TEST(Ceph_Image_Url, forms)
{
  struct Case {
    const char* url;
    bool ok;
    const char *pool, *ns, *image, *snap;
  } cases[] = {
      {"ceph://rbd/vol-1", true, "rbd", "", "vol-1", ""},
      {"ceph://rbd/tenant/vol-1@snap.2", true, "rbd", "tenant", "vol-1", "snap.2"},
      {"ceph://rbd/vol-1@", false, "", "", "", ""},
      {"ceph://rbd", false, "", "", "", ""},
      {"ceph://a/b/c/d", false, "", "", "", ""},
      {"rbd/vol-1", false, "", "", "", ""},
      {"ceph://rbd/../x", false, "", "", "", ""},
      {"ceph://rbd/-x", false, "", "", "", ""},
      {"ceph://rbd/a b", false, "", "", "", ""},
      {"ceph:///vol", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    ceph::Image_Url u;
    EXPECT_EQ(c.ok, u.parse(c.url)) << c.url;
    if (c.ok) {
      EXPECT_EQ(c.pool, u.pool);
      EXPECT_EQ(c.ns, u.ns);
      EXPECT_EQ(c.image, u.image);
      EXPECT_EQ(c.snap, u.snapshot);
    }
  }
}

TEST_F(Cluster, changed_blocks_are_the_bytes_written_between_snapshots)
{
  const std::string url = new_image_url();
  ASSERT_TRUE(client_->create_image(url, 16 * MiB)) << client_->error_text();
  {
    ceph::Ceph_Image img;
    ASSERT_TRUE(client_->open_image(url, img, false)) << client_->error_text();
    // Writing every byte at gen 1 before s1 gives every part of the image data. That is why the
    // non-valid-only case reports the whole image.
    fill(img, 0, 16 * MiB, 1);  // every object exists before the first snapshot
    ASSERT_TRUE(img.flush());
    ASSERT_TRUE(img.create_snapshot("s1")) << img.error_text();
    fill(img, 5000, 3000, 2);
    fill(img, 4 * MiB - 100, 200, 2);  // across two objects
    fill(img, 9 * MiB, 1, 2);
    ASSERT_TRUE(img.create_snapshot("s2")) << img.error_text();
    fill(img, 12 * MiB, 10, 3);  // after s2: only the head has it
    ASSERT_TRUE(img.flush());
  }

  ceph::Ceph_Image at_s2;
  ASSERT_TRUE(client_->open_image(url + "@s2", at_s2, true)) << client_->error_text();
  struct Case {
    const char* name;
    const char* base;
    int power;
    Block range;
    bool valid;
    Blocks want;
  } cases[] = {
      {"4 KiB blocks since s1", "s1", 12, {0, 0}, true,
       {{4 * KiB, 4 * KiB}, {4 * MiB - 4 * KiB, 8 * KiB}, {9 * MiB, 4 * KiB}}},
      {"2 MiB blocks since s1", "s1", 21, {0, 0}, true, {{0, 6 * MiB}, {8 * MiB, 2 * MiB}}},
      {"part of the image", "s1", 12, {8 * MiB, 4 * MiB}, true, {{9 * MiB, 4 * KiB}}},
      {"everything when not only valid data", "s1", 21, {0, 0}, false, {{0, 16 * MiB}}},
      {"a range, everything", "", 20, {MiB, 2 * MiB}, false, {{MiB, 2 * MiB}}},
      {"nothing past the end", "s1", 12, {32 * MiB, 0}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sentinel {1, 1} shows that results are appended, not replaced. want therefore begins
    // with it too.
    Blocks got = {{1, 1}};
    ASSERT_TRUE(at_s2.get_changed_blocks(c.base, got, c.power, c.range, c.valid, nullptr))
        << at_s2.error_text();
    Blocks want = {{1, 1}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(want, got);
  }

  // The bytes of those blocks at s2: the second generation where written, the first around.
  std::string buf(8 * KiB, '\0');
  ASSERT_EQ(8192, at_s2.read(4 * MiB - 4 * KiB, 8192, &buf[0], 0));
  for (unsigned long long i = 0; i < 8 * KiB; ++i) {
    const unsigned long long off = 4 * MiB - 4 * KiB + i;
    // Only the gen-2 write of 4 MiB±100 falls in the 8 KiB read; the bytes around it stay gen 1.
    const int gen = off >= 4 * MiB - 100 && off < 4 * MiB + 100 ? 2 : 1;
    ASSERT_EQ(pattern(off, gen), buf[i]) << off;
  }
  ASSERT_EQ(10, at_s2.read(12 * MiB, 10, &buf[0], 0));
  EXPECT_EQ(pattern(12 * MiB, 1), buf[0]);  // the head's later write is not in s2

  ceph::Ceph_Image head;
  ASSERT_TRUE(client_->open_image(url, head, true));
  Blocks since_s2;
  // Since s2, only the 10-byte write at 12 MiB changed, reported as its 4 KiB page.
  ASSERT_TRUE(head.get_changed_blocks("s2", since_s2, 12, {0, 0}, true, nullptr));
  EXPECT_EQ((Blocks{{12 * MiB, 4 * KiB}}), since_s2);

  Blocks none;
  // A cancel callback answering true stops the listing with "stopped" in the error text.
  EXPECT_FALSE(at_s2.get_changed_blocks("s1", none, 12, {0, 0}, true, [] { return true; }));
  EXPECT_NE(std::string::npos, at_s2.error_text().find("stopped"));
  EXPECT_FALSE(at_s2.get_changed_blocks("no-such-snap", none, 12, {0, 0}, true, nullptr));
  // Block size 2^31 is refused. The three failures above append nothing, so none stays empty.
  EXPECT_FALSE(at_s2.get_changed_blocks("s1", none, 31, {0, 0}, true, nullptr));
  EXPECT_TRUE(none.empty());
  char one = 0;
  EXPECT_LT(at_s2.write(0, 1, &one, 0), 0);  // a snapshot is read-only
}

TEST_F(Cluster, without_a_base_the_data_written_is_listed)
{
  const std::string url = new_image_url();
  ASSERT_TRUE(client_->create_image(url, 32 * MiB));
  ceph::Ceph_Image img;
  ASSERT_TRUE(client_->open_image(url, img, false));
  // One write inside the first 4 MiB and one from 20 MiB+5 for 3 MiB. Nothing is written between 4
  // and 16 MiB.
  const Blocks written = {{100, 10}, {20 * MiB + 5, 3 * MiB}};
  for (const Block& b : written)
    fill(img, b.offset, b.length, 1);
  ASSERT_TRUE(img.flush());
  Blocks got;
  ASSERT_TRUE(img.get_changed_blocks("", got, 12, {0, 0}, true, nullptr));
  // Every byte written is in a listed block; nothing of the untouched objects is.
  for (const Block& w : written) {
    bool covered = false;
    for (const Block& g : got)
      covered = covered || (g.offset <= w.offset && w.end() <= g.end());
    EXPECT_TRUE(covered) << w.offset;
  }
  for (const Block& g : got) {
    EXPECT_EQ(0u, g.offset % 4096);
    // Listed blocks start on 4 KiB boundaries, and none overlaps the untouched 4..16 MiB.
    EXPECT_FALSE(g.offset < 16 * MiB && g.end() > 4 * MiB) << g.offset;
  }
}

class Chunk_To_RBD : public Cluster {
protected:
  void SetUp() override
  {
    Cluster::SetUp();
    // Stops before changing host settings when the cluster setup skipped or failed.
    if (IsSkipped() || HasFatalFailure())
      return;
    saved_ = Host_Settings::instance().get();
    pool_ = dir_.path() + "/pool";
    ASSERT_EQ(0, mkdir(pool_.c_str(), 0750));
    Host_Settings_Data d;
    d.settings_file = "set by the test";
    // Storage pool p1 maps to the temporary pool folder, so the writer's "p1" arguments resolve
    // there.
    d.storage_pools["p1"] = Storage_Pool_Setting{"p1", "pool", pool_, {}};
    Host_Settings::instance().set(d);
    ASSERT_TRUE(factory_.init(IO_Connection_Factory::Options()));
  }
  void TearDown() override { Host_Settings::instance().set(saved_); }

  // Writes a zstd chunk image at path in the pool folder, listing blocks. Each byte is
  // pattern(image offset, gen), so a restore can be checked byte by byte.
  void write_chunk(const std::string& path, const Blocks& blocks, int gen)
  {
    Client_IO_Ex io;
    Client_IO_Base::Options o;
    o.compression_method = COMPR_ZSTD;
    ASSERT_TRUE(io.connect(pool_, o));
    ASSERT_TRUE(io.open(path, Client_IO::OPEN_WRITE, 0, 0));
    static const unsigned char uuid[16] = {4};
    Image_Block_Writer w(&io);
    w.add_blocks(blocks);
    std::string buf;
    ASSERT_TRUE(w.init(512, 2 * MiB, 1, 0));
    ASSERT_TRUE(w.write_superblock(uuid, uuid, 0, nullptr, 0));
    ASSERT_TRUE(w.write_blocks(nullptr, [&](void*& out, std::uint32_t len, std::int64_t off) -> ssize_t {
      buf.resize(len);
      for (std::uint32_t i = 0; i < len; ++i)
        buf[i] = pattern(static_cast<unsigned long long>(off) + i, gen);
      out = &buf[0];
      return len;
    }));
    ASSERT_TRUE(io.close()) << io.error_text();
  }

  storage_test::Temp_Dir dir_;
  std::string pool_;
  Host_Settings_Data saved_;
  IO_Connection_Factory factory_;
};

TEST_F(Chunk_To_RBD, every_range_lands_at_its_offset)
{
  const std::string url = new_image_url();
  ASSERT_TRUE(client_->create_image(url, 16 * MiB));
  // The ranges start off page alignment (MiB+7) and end off it (5000 bytes). Every byte must land
  // exactly.
  const Blocks blocks = {{MiB + 7, 3 * MiB}, {10 * MiB, 5000}};
  write_chunk("h/def/act/disk/0.zst", blocks, 5);

  ceph::Options opts;
  opts.client_id = "admin";
  opts.ceph_config_file_path = conf_;
  ceph::Ceph_Image_Writer w(opts, url, factory_);
  ASSERT_TRUE(w) << w.error_text();
  std::uint64_t progress = 0;
  w.progress_callback([&](std::uint64_t n) { progress += n; });
  w.cancel_callback([] { return false; });
  std::uint64_t size = 0;
  ASSERT_TRUE(w.write("p1", "h/def/act/disk/0.zst", 8 * MiB, &size)) << w.error_text();
  struct stat st;
  ASSERT_EQ(0, stat((pool_ + "/h/def/act/disk/0.zst").c_str(), &st));
  // The reported size is the chunk file's size on disk.
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
  // Progress sums the data bytes written: 3 MiB + 5000.
  EXPECT_EQ(3 * MiB + 5000, progress);

  ceph::Ceph_Image img;
  ASSERT_TRUE(client_->open_image(url, img, true));
  std::string buf(4 * MiB, '\0');
  ASSERT_EQ(static_cast<ssize_t>(4 * MiB), img.read(MiB, 4 * MiB, &buf[0], 0));
  for (unsigned long long i = 0; i < 4 * MiB; ++i) {
    const unsigned long long off = MiB + i;
    // The image is new, so bytes outside the written range stay zero. Only MiB+7 up to 4 MiB+7 of
    // this read holds gen 5.
    const char want = off >= MiB + 7 && off < 4 * MiB + 7 ? pattern(off, 5) : 0;
    ASSERT_EQ(want, buf[i]) << off;
  }
  ASSERT_EQ(5000, img.read(10 * MiB, 5000, &buf[0], 0));
  for (unsigned long long i = 0; i < 5000; ++i)
    ASSERT_EQ(pattern(10 * MiB + i, 5), buf[i]);
}

TEST_F(Chunk_To_RBD, failures_are_reported)
{
  const std::string url = new_image_url();
  ASSERT_TRUE(client_->create_image(url, 8 * MiB));
  write_chunk("c.zst", {{0, 3 * MiB}}, 1);
  ceph::Options opts;
  opts.ceph_config_file_path = conf_;
  testbed::Log_Capture log;
  {
    ceph::Ceph_Image_Writer w(opts, url, factory_);
    ASSERT_TRUE(w);
    int calls = 0;
    // The callback answers true from its second call on, so the write is cancelled partway and
    // leaves size at 7.
    w.cancel_callback([&] { return ++calls > 1; });
    std::uint64_t size = 7;
    EXPECT_FALSE(w.write("p1", "c.zst", 1 * MiB, &size));
    EXPECT_EQ(7u, size);
    // A missing chunk file and an unknown pool p9 both fail.
    EXPECT_FALSE(w.write("p1", "missing.zst", MiB, &size));
    EXPECT_FALSE(w.write("p9", "c.zst", MiB, &size));
  }
  // A chunk image with ranges past the RBD image's end.
  write_chunk("past.zst", {{7 * MiB, 2 * MiB}}, 1);
  {
    ceph::Ceph_Image_Writer w(opts, url, factory_);
    std::uint64_t size = 0;
    // The chunk's range reaches 9 MiB, past the 8 MiB image, so the write fails.
    EXPECT_FALSE(w.write("p1", "past.zst", MiB, &size));
  }
  ceph::Ceph_Image_Writer missing(opts, "ceph://rbd/no-such-image", factory_);
  EXPECT_FALSE(missing);
  std::uint64_t size = 0;
  EXPECT_FALSE(missing.write("p1", "c.zst", MiB, &size));
  ceph::Ceph_Image_Writer bad(opts, "rbd/not-a-url", factory_);
  EXPECT_FALSE(bad);
}

TEST_F(Cluster, an_unreachable_monitor_fails_the_connect_in_bounded_time)
{
  std::ifstream in(conf_);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Port 1 of 127.0.0.1 never answers as a monitor.
  const std::size_t at = text.find("mon host = ");
  ASSERT_NE(std::string::npos, at);
  // Replaces the whole "mon host" line up to its newline. Any other monitor settings in the file
  // stay as they were.
  text.replace(at, text.find('\n', at) - at, "mon host = v2:127.0.0.1:1");
  storage_test::Temp_Dir dir;
  const std::string other = dir.path() + "/ceph.conf";
  std::ofstream(other) << text;
  ceph::Ceph_Client c("admin", true);
  // Set before the file is read, so the short mount timeout bounds connect(). The 60 s check
  // catches a hang.
  ASSERT_TRUE(c.set_configs({{"client_mount_timeout", "2"}}, false));
  ASSERT_TRUE(c.set_configs(other));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.connect());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60))
      << "hang: the connection to an unreachable cluster did not give up";
  EXPECT_NE(std::string::npos, c.error_text().find("Failed to connect"));
  ceph::Ceph_Image img;
  // A client whose connect failed cannot open images.
  EXPECT_FALSE(c.open_image("ceph://rbd/x", img, true));
  ceph::Ceph_Client fresh("admin", true);
  EXPECT_FALSE(fresh.set_configs(std::string("/no/such/ceph.conf")));
  // A missing file fails, and so does a setting whose value is not text.
  EXPECT_FALSE(fresh.set_configs({{"rbd_cache", json_spirit::Array()}}, true));
}

// The storage's Ceph configuration may change the time-outs of bounded waits and the settings
// given as file_wins, never the others.
TEST_F(Cluster, the_configuration_file_outranks_defaults_but_not_final_settings)
{
  struct Case {
    const char* name;
    bool bounded;
    const char* file_lines;  // added to [global] of the cluster's configuration
    json_spirit::Object settings;
    bool file_wins;
    std::vector<std::pair<const char*, const char*>> expect;
  };
  // A bounded client starts with timeouts 30, 30 and 60 that the file may lower. A setting given
  // with file_wins true yields to the file; one given with false keeps its value.
  const std::vector<Case> cases = {
      {"bounded waits, file silent", true, "", {}, true,
       {{"client_mount_timeout", "30"}, {"rados_mon_op_timeout", "30"}, {"rados_osd_op_timeout", "60"}}},
      {"bounded waits, file sets two", true, "client mount timeout = 7\nrados osd op timeout = 9\n", {}, true,
       {{"client_mount_timeout", "7"}, {"rados_mon_op_timeout", "30"}, {"rados_osd_op_timeout", "9"}}},
      {"default, file silent", false, "", {{"rbd_cache_size", "1048576"}}, true,
       {{"rbd_cache_size", "1048576"}}},
      {"default, file sets it", false, "rbd cache size = 2097152\n", {{"rbd_cache_size", "1048576"}}, true,
       {{"rbd_cache_size", "2097152"}}},
      {"final, file sets it", false, "rbd cache size = 2097152\n", {{"rbd_cache_size", "1048576"}}, false,
       {{"rbd_cache_size", "1048576"}}},
  };
  std::ifstream in(conf_);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::size_t global = text.find("[global]\n");
  ASSERT_NE(std::string::npos, global);
  storage_test::Temp_Dir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = text;
    // 9 is the length of "[global]\n", so the lines go right after the section header.
    changed.insert(global + 9, c.file_lines);
    const std::string file = dir.path() + "/ceph.conf";
    // Each case truncates and rewrites the same file, so no earlier case's lines remain.
    std::ofstream(file, std::ios::trunc) << changed;
    ceph::Ceph_Client client("admin", c.bounded);
    ASSERT_TRUE(client.set_configs(c.settings, c.file_wins)) << client.error_text();
    ASSERT_TRUE(client.set_configs(file)) << client.error_text();
    ASSERT_TRUE(client.connect()) << client.error_text();
    for (const auto& e : c.expect)
      EXPECT_EQ(client.setting(e.first), e.second) << e.first;
  }
  ceph::Ceph_Client client("admin", true);
  // An unknown setting reads as empty text, and setting it fails.
  EXPECT_EQ(client.setting("no_such_setting"), "");
  EXPECT_FALSE(client.set_configs({{"no_such_setting", "1"}}, true));
}

} // namespace
