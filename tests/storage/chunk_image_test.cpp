// Chunk images written through Image_Block_Writer and read back through Image_Block_Reader:
// round trips over tables of ranges, the documented byte layout, damage of every record,
// crashes before the image is published, and readers that misbehave.
#include "platform/client_io/chunk_format.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/crc32c.h"
#include "platform/client_io/image_block_reader.h"
#include "platform/client_io/image_writer.h"
#include "tests/storage/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using storage_test::Temp_Dir;

// Written as both the set and the parent uuid by write_image; header_owner compares headers
// against it, so a header naming any other uuid counts as another set's.
const unsigned char set_uuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// The bytes of a made-up disk: stretches of zeros, of a repeating text and of noise, so that
// some frames shrink under zstd and some do not.
char disk_byte(unsigned long long off)
{
  // Each 64 KiB stretch is one of three kinds, in turn: offset 0x10000 gives region 1 (text),
  // 0x20000 region 2 (noise), 0x30000 region 0 (zeros) again.
  const unsigned long long region = (off >> 16) % 3;
  if (region == 0)
    return 0;
  if (region == 1)
    return "the quick brown fox "[off % 20];
  // Noise is a pure function of the offset, so a reader can check any byte it gets without a
  // stored copy of the disk.
  unsigned long long x = off * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  return static_cast<char>(x >> 56);
}

// A disk reader as the chunk backup hands one to write_blocks: answers at most `chunk` bytes
// per call from its own buffer.
struct Source {
  // A chunk of 0 means no cap, so every call answers the whole length asked for.
  explicit Source(std::size_t chunk = 0) : chunk_(chunk) {}

  // Fills buf_ with the disk's bytes from offset and points out into it; out stays valid only
  // until the next call, since resize may move the buffer. With chunk 3000, a request for 1 MiB
  // gets 3000 bytes, so the writer must ask again for the rest.
  ssize_t operator()(void*& out, std::uint32_t length, std::int64_t offset)
  {
    ++calls;
    std::size_t n = length;
    if (chunk_ != 0 && n > chunk_)
      n = chunk_;
    buf_.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      buf_[i] = disk_byte(static_cast<unsigned long long>(offset) + i);
    out = buf_.data();
    return static_cast<ssize_t>(n);
  }

  std::size_t chunk_;
  std::vector<char> buf_;
  // Counts the calls; no test shown reads it.
  int calls = 0;
};

// What a read gave back.
struct Pieces {
  std::vector<Block> pieces;
  bool bytes_ok = true;  // every byte equals the disk's

  Image_Block_Reader::Callback callback()
  {
    // Records each piece in delivery order and checks it byte by byte against disk_byte. It stops
    // checking that piece at the first mismatch and always returns true, so the read never stops
    // on its account.
    return [this](const char* buf, std::uint64_t len, std::int64_t off) {
      pieces.emplace_back(static_cast<unsigned long long>(off), len);
      for (std::uint64_t i = 0; i < len; ++i)
        if (buf[i] != disk_byte(static_cast<unsigned long long>(off) + i)) {
          bytes_ok = false;
          break;
        }
      return true;
    };
  }

  // The pieces joined back into the ranges they came from.
  std::vector<Block> joined() const
  {
    std::vector<Block> out;
    for (const Block& p : pieces) {
      // Merges a piece into the previous one when they touch, unless boundary_ marks the offset as
      // the start of a separately stored range. In "adjacent", boundary_ holds 4096, so the result
      // is {0,4096},{4096,4096} rather than {0,8192}.
      if (!out.empty() && out.back().end() == p.offset && !boundary_.count(p.offset))
        out.back().length += p.length;
      else
        out.push_back(p);
    }
    return out;
  }
  std::set<unsigned long long> boundary_;  // offsets where a new range starts though adjacent
};

class Chunk_Image : public ::testing::Test {
protected:
  std::string pool() const { return dir_.path() + "/pool"; }

  // Each test gets a fresh Temp_Dir; the pool folder inside it must not exist yet, or the test
  // stops here.
  void SetUp() override { ASSERT_EQ(0, mkdir(pool().c_str(), 0750)); }

  // Writes an image of the blocks; true when it was published.
  bool write_image(const std::string& path, const std::vector<Block>& blocks,
                   Compression_Method method, Source& src, std::uint64_t* progress_sum = nullptr,
                   std::string* error = nullptr)
  {
    Client_IO_Ex io;
    Client_IO_Base::Options o;
    o.compression_method = method;
    o.overwrite = true;
    EXPECT_TRUE(io.connect("file://" + pool(), o)) << io.error_text();
    EXPECT_TRUE(io.open(path, Client_IO::OPEN_WRITE, 0, 0)) << io.error_text();
    Image_Block_Writer w(&io);
    // The order is init, then write_superblock, then the blocks; the out-of-order test shows each
    // step is refused out of turn. A sector size of 512 and a block size of 2 MiB are what
    // read_info later reports.
    bool ok = w.init(512, 2 << 20, 1, 0) && w.write_superblock(set_uuid, set_uuid, 0, nullptr, 0);
    w.add_blocks(blocks);
    // The progress callback adds up the bytes it is told about, and the round-trip test compares
    // that sum with the stored lengths.
    std::uint64_t sum = 0;
    ok = ok && w.write_blocks([&](std::uint64_t n) { sum += n; return true; },
                              [&](void*& out, std::uint32_t len, std::int64_t off) {
                                return src(out, len, off);
                              });
    if (progress_sum != nullptr)
      *progress_sum = sum;
    // close runs even after a failed write, so the unfinished image is discarded and error_text
    // describes why. The image counts as published only if both the write and the close succeed.
    const bool closed = io.close();
    if (error != nullptr)
      *error = io.error_text();
    return ok && closed;
  }

  bool read_image(const std::string& path, Pieces& got, std::uint64_t block_size,
                  std::string* error = nullptr)
  {
    Client_IO_Ex io;
    EXPECT_TRUE(io.connect(pool(), Client_IO_Base::Options()));
    if (!io.open(path, Client_IO::OPEN_READ, 0, 0)) {
      if (error != nullptr)
        *error = io.error_text();
      return false;
    }
    // With a nonzero block_size, the pieces handed to the callback never cross a multiple of
    // block_size; the round-trip and block-size tests check this.
    const bool ok = Image_Block_Reader::read_blocks_align(io, got.callback(), block_size);
    if (error != nullptr)
      *error = io.error_text();
    EXPECT_TRUE(io.close());
    return ok;
  }

  // Reads the raw file from disk, bypassing Client_IO, so the layout can be checked byte for byte;
  // a missing file yields an empty string.
  std::string file(const std::string& path) const
  {
    std::ifstream f(pool() + "/" + path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void put_file(const std::string& path, const std::string& bytes) const
  {
    std::ofstream f(pool() + "/" + path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  bool exists(const std::string& path) const
  {
    struct stat st;
    return stat((pool() + "/" + path).c_str(), &st) == 0;
  }
  // Files of a folder of the pool, hidden ones included.
  int entries(const std::string& folder) const
  {
    int n = 0;
    if (DIR* d = opendir((pool() + "/" + folder).c_str())) {
      while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          ++n;
      closedir(d);
    }
    return n;
  }

  Temp_Dir dir_;
};

// stored differs from blocks only where the writer drops something, as the zero-length range in
// "empty block among others".
struct Range_Case {
  const char* name;
  std::vector<Block> blocks;  // what is added
  std::vector<Block> stored;  // what reads back
};

const std::vector<Range_Case>& range_cases()
{
  // "out of order" reads back in the order it was added, not sorted by offset. "large" spans more
  // than 5 MiB at write_image's 2 MiB block size, so it needs several frames.
  static const std::vector<Range_Case> cases = {
      {"empty", {}, {}},
      {"one byte", {{0, 1}}, {{0, 1}}},
      {"unaligned", {{4097, 10000}, {(1 << 20) + 3, 777}}, {{4097, 10000}, {(1 << 20) + 3, 777}}},
      {"adjacent", {{0, 4096}, {4096, 4096}}, {{0, 4096}, {4096, 4096}}},
      {"empty block among others", {{10, 0}, {100, 10}}, {{100, 10}}},
      {"large, many frames", {{(3 << 20) + 5, (5 << 20) + 123}}, {{(3 << 20) + 5, (5 << 20) + 123}}},
      {"out of order", {{8 << 20, 70000}, {0, 70000}}, {{8 << 20, 70000}, {0, 70000}}},
  };
  return cases;
}

TEST_F(Chunk_Image, round_trip_keeps_ranges_and_bytes)
{
  const Compression_Method methods[] = {COMPR_NONE, COMPR_ZSTD};
  // 0: whole reads; 3000: a reader that gives little at a time, as a block device does.
  const std::size_t reader_chunks[] = {0, 3000};
  // 7 cases × 2 codecs × 2 reader kinds give 28 images, each under its own path from n.
  int n = 0;
  for (const Range_Case& c : range_cases())
    for (Compression_Method m : methods)
      for (std::size_t chunk : reader_chunks) {
        SCOPED_TRACE(std::string(c.name) + (m == COMPR_NONE ? ", stored" : ", zstd") +
                     (chunk ? ", short reads" : ""));
        // The path has folders h/d that the test never creates, so the write itself must make
        // them.
        const std::string path = "h/d/" + std::to_string(n++) + ".img";
        Source src(chunk);
        std::uint64_t progress = 0;
        std::string err;
        ASSERT_TRUE(write_image(path, c.blocks, m, src, &progress, &err)) << err;
        std::uint64_t total = 0;
        // For "unaligned", progress must be 10000 + 777 = 10777. For "empty block among others",
        // only the 10 stored bytes count.
        for (const Block& b : c.stored)
          total += b.length;
        EXPECT_EQ(total, progress);

        Pieces got;
        // Marks only stored ranges that start exactly where the previous one ends, so joined()
        // keeps them apart.
        for (std::size_t i = 1; i < c.stored.size(); ++i)
          if (c.stored[i].offset == c.stored[i - 1].end())
            got.boundary_.insert(c.stored[i].offset);
        ASSERT_TRUE(read_image(path, got, 1 << 20, &err)) << err;
        EXPECT_TRUE(got.bytes_ok);
        EXPECT_EQ(c.stored, got.joined());
        for (const Block& p : got.pieces)
          EXPECT_EQ(p.offset >> 20, (p.end() - 1) >> 20) << "piece crosses a block at " << p.offset;
      }
}

// 6 MiB is 96 stretches of 64 KiB: 32 of zeros, 32 of text and 32 of noise. The plain image
// exceeds 6 MiB by its headers, and zstd must bring it under 5 MiB.
TEST_F(Chunk_Image, stored_size_is_the_file_size_and_compression_shrinks_it)
{
  const std::vector<Block> blocks = {{0, 6 << 20}};
  // A separate Source for each image, so neither write shares a buffer with the other.
  Source a, b;
  Client_IO_Ex io;
  Client_IO_Base::Options o;
  ASSERT_TRUE(io.connect(pool(), o));
  ASSERT_TRUE(write_image("plain.img", blocks, COMPR_NONE, a));
  ASSERT_TRUE(write_image("small.zst", blocks, COMPR_ZSTD, b));
  EXPECT_GT(file("plain.img").size(), std::size_t(6 << 20));
  EXPECT_LT(file("small.zst").size(), std::size_t(5 << 20));  // two thirds zeros or text
  ASSERT_TRUE(io.open("small.zst", Client_IO::OPEN_READ, 0, 0));
  // stored_size must report the file's real size on disk for a compressed image.
  EXPECT_EQ(file("small.zst").size(), io.stored_size());
  Image_Block_Reader::Info info;
  ASSERT_TRUE(Image_Block_Reader::read_info(io, info));
  EXPECT_EQ(0, std::memcmp(set_uuid, info.set_uuid, 16));
  // 2 MiB is the block size passed to init in write_image.
  EXPECT_EQ(2u << 20, info.block_size);
  EXPECT_EQ(blocks, info.ranges);
}

TEST_F(Chunk_Image, pieces_follow_the_block_size_asked_for)
{
  Source src;
  // A single range of 3 MiB starting at byte 100, so it is not aligned to any of the block sizes
  // below.
  ASSERT_TRUE(write_image("p.img", {{100, 3 << 20}}, COMPR_ZSTD, src));
  struct Case {
    std::uint64_t block_size;
    std::uint64_t most;  // largest piece expected
  } cases[] = {{0, 1 << 20}, {4096, 4096}, {8 << 20, 3 << 20}, {64ull << 20, 3 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block_size);
    Pieces got;
    ASSERT_TRUE(read_image("p.img", got, c.block_size));
    EXPECT_TRUE(got.bytes_ok);
    std::uint64_t most = 0;
    for (const Block& p : got.pieces) {
      most = std::max<std::uint64_t>(most, p.length);
      // Skipped for 0, which would divide by zero.
      if (c.block_size != 0) {
        EXPECT_EQ(p.offset / c.block_size, (p.end() - 1) / c.block_size);
      }
    }
    EXPECT_EQ(c.most, most);
    EXPECT_EQ((std::vector<Block>{{100, 3 << 20}}), got.joined());
  }
}

// The layout written out by hand from the documentation, for one stored 5-byte range.
TEST_F(Chunk_Image, layout_matches_the_documented_bytes)
{
  struct Hello {
    // Ignores the length and offset asked for and always answers the same 5 bytes; one call covers
    // the single 5-byte range.
    ssize_t operator()(void*& out, std::uint32_t, std::int64_t) const
    {
      out = const_cast<char*>("hello");
      return 5;
    }
  };
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool(), Client_IO_Base::Options()));
  ASSERT_TRUE(io.open("g.img", Client_IO::OPEN_WRITE, 0, 0));
  unsigned char parent[16];
  for (int i = 0; i < 16; ++i)
    parent[i] = static_cast<unsigned char>(0x10 + i);
  Image_Block_Writer w(&io);
  ASSERT_TRUE(w.init(512, 4096, 1, 0));
  // The parent uuid runs 0x10 to 0x1f, so it differs from set_uuid, and "xy" is 2 bytes of
  // superblock data after the header.
  ASSERT_TRUE(w.write_superblock(set_uuid, parent, 7, "xy", 2));
  w.add_block(0x1122, 5);
  // A null progress callback is accepted.
  ASSERT_TRUE(w.write_blocks(nullptr, Hello()));
  ASSERT_TRUE(io.close()) << io.error_text();

  std::string want;
  auto u8 = [&](unsigned v) { want.push_back(static_cast<char>(v)); };
  // Appends v as n little-endian bytes: le(0x1122, 8) gives 22 11 00 00 00 00 00 00.
  auto le = [&](unsigned long long v, int n) {
    for (int i = 0; i < n; ++i)
      u8(static_cast<unsigned>((v >> (8 * i)) & 0xff));
  };
  auto crc = [](const std::string& s, std::size_t from) {
    return client_io::crc32c(0, s.data() + from, s.size() - from);
  };
  // The header is 16 bytes of magic, version, size and flags; 32 of uuids; 8 of sizes; 4 of codec;
  // 4 of level; 8 of user value; 4 of data length; and 48 zeros. That makes 124 bytes, then a
  // 4-byte CRC, for 128.
  want += "ORBCHIMG";
  le(1, 2);      // version
  le(128, 2);    // header size
  le(0, 4);      // flags
  want.append(reinterpret_cast<const char*>(set_uuid), 16);
  want.append(reinterpret_cast<const char*>(parent), 16);
  le(512, 4);    // sector size
  le(4096, 4);   // block size
  u8(0);         // codec: stored
  le(0, 3);
  le(1, 4);      // level (options' default)
  le(7, 8);      // user value
  le(2, 4);      // superblock data length
  want.append(48, '\0');
  {
    // The header CRC covers its first 124 bytes and continues over the superblock data, so "xy" is
    // protected by a checksum stored before it.
    std::uint32_t c = client_io::crc32c(0, want.data(), 124);
    c = client_io::crc32c(c, "xy", 2);
    le(c, 4);
  }
  want += "xy";
  const std::size_t table_at = want.size();
  // The range table: its tag, a 4-byte 1 and an 8-byte 5, then the offset 0x1122 and length 5 of
  // the one range, closed by a CRC over everything from the tag.
  want += "RNGT";
  le(1, 4);
  le(5, 8);
  le(0x1122, 8);
  le(5, 8);
  le(crc(want, table_at), 4);
  const std::size_t frame_at = want.size();
  // The frame header is 32 bytes: tag, codec and padding, 8-byte offset, two 4-byte sizes (both 5
  // when stored), the CRC of the data, and the CRC of the header itself.
  want += "FRAM";
  u8(0);
  le(0, 3);
  le(0x1122, 8);
  le(5, 4);
  le(5, 4);
  const std::uint32_t data_crc = client_io::crc32c(0, "hello", 5);
  le(data_crc, 4);
  le(crc(want, frame_at), 4);
  want += "hello";
  const std::size_t footer_at = want.size();
  // The footer is 64 bytes. It holds its magic, an 8-byte 1 and 5, and its own file offset. Next
  // comes a CRC over the little-endian bytes of each frame's data CRC, here just one, then a
  // 4-byte 1, 20 zeros and a CRC over the footer.
  want += "ORBCHEND";
  le(1, 8);
  le(5, 8);
  le(footer_at, 8);
  unsigned char c4[4] = {static_cast<unsigned char>(data_crc), static_cast<unsigned char>(data_crc >> 8),
                         static_cast<unsigned char>(data_crc >> 16), static_cast<unsigned char>(data_crc >> 24)};
  le(client_io::crc32c(0, c4, 4), 4);
  le(1, 4);
  want.append(20, '\0');
  le(crc(want, footer_at), 4);

  EXPECT_EQ(want, file("g.img"));
}

TEST(Crc32c, known_values_and_both_implementations_agree)
{
  // 0xE3069283 is the standard CRC-32C check value for "123456789"; the hardware-dispatched and
  // portable versions must both give it.
  EXPECT_EQ(0xE3069283u, client_io::crc32c(0, "123456789", 9));
  EXPECT_EQ(0xE3069283u, client_io::crc32c_portable(0, "123456789", 9));
  EXPECT_EQ(0u, client_io::crc32c(0, "", 0));
  std::string big(100003, '\0');
  // The stride of 7919 walks across zero, text and noise stretches, so the buffer is not dominated
  // by one kind.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = disk_byte(i * 7919);
  const std::uint32_t whole = client_io::crc32c(0, big.data(), big.size());
  EXPECT_EQ(whole, client_io::crc32c_portable(0, big.data(), big.size()));
  // Around the lengths where the three-stream path starts and ends.
  for (std::size_t n : {1ul, 7ul, 24575ul, 24576ul, 24577ul, 49152ul + 9, 73728ul})
    EXPECT_EQ(client_io::crc32c_portable(5, big.data() + 3, n), client_io::crc32c(5, big.data() + 3, n)) << n;
  const std::uint32_t part = client_io::crc32c(0, big.data(), 12345);
  // Feeding the CRC of a prefix back as the seed gives the CRC of the whole; the header CRC relies
  // on this when it runs on over the superblock data.
  EXPECT_EQ(whole, client_io::crc32c(part, big.data() + 12345, big.size() - 12345));
}

struct Damage {
  const char* name;
  // Changes the image's bytes; frame_at is where the first frame header starts.
  void (*apply)(std::string& img, std::size_t frame_at);
  const char* reason;  // part of the error text
};

void flip(std::string& img, std::size_t at)
{
  // XOR with 0x40 flips one bit, so the byte always ends up different from what was there.
  img[at] = static_cast<char>(img[at] ^ 0x40);
}

TEST_F(Chunk_Image, damage_is_found_and_no_wrong_byte_is_handed_on)
{
  // Two ranges, so that a damaged second frame comes after good bytes were handed on.
  const std::vector<Block> blocks = {{0, (1 << 20) + 4096}, {5 << 20, 100000}};
  const Damage damages[] = {
      {"header magic", [](std::string& s, std::size_t) { flip(s, 0); }, "not a chunk image"},
      {"header field", [](std::string& s, std::size_t) { flip(s, 52); }, "header (checksum mismatch)"},
      {"range table", [](std::string& s, std::size_t) { flip(s, 128 + 20); }, "range table"},
      {"frame header", [](std::string& s, std::size_t f) { flip(s, f + 9); }, "damaged frame header"},
      {"frame data", [](std::string& s, std::size_t f) { flip(s, f + 32 + 1000); }, "damaged frame data"},
      {"last frame data", [](std::string& s, std::size_t) { flip(s, s.size() - 64 - 10); }, "damaged frame data"},
      {"footer", [](std::string& s, std::size_t) { flip(s, s.size() - 20); }, "damaged footer"},
      {"missing footer", [](std::string& s, std::size_t) { s.resize(s.size() - 64); }, "no footer"},
      {"truncated by one byte", [](std::string& s, std::size_t) { s.pop_back(); }, "no footer"},
      {"cut in half", [](std::string& s, std::size_t) { s.resize(s.size() / 2); }, "no footer"},
      {"bytes appended", [](std::string& s, std::size_t) { s += "tail"; }, "no footer"},
      {"foreign file", [](std::string& s, std::size_t) { s.assign(4096, 'x'); }, "not a chunk image"},
      {"empty file", [](std::string& s, std::size_t) { s.clear(); }, "too short"},
  };
  const Compression_Method methods[] = {COMPR_NONE, COMPR_ZSTD};
  for (Compression_Method m : methods) {
    Source src;
    ASSERT_TRUE(write_image("good.img", blocks, m, src));
    const std::string good = file("good.img");
    // 180 = 128-byte header, no superblock data, 16 fixed bytes of table, 2 ranges × 16, and a
    // 4-byte CRC. This holds for both codecs.
    const std::size_t frame_at = 128 + 16 + 2 * 16 + 4;
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(d.name) + (m == COMPR_NONE ? ", stored" : ", zstd"));
      std::string bad = good;
      d.apply(bad, frame_at);
      put_file("bad.img", bad);
      Pieces got;
      std::string err;
      EXPECT_FALSE(read_image("bad.img", got, 1 << 20, &err));
      // The error must name both the kind of damage and the file.
      EXPECT_NE(std::string::npos, err.find(d.reason)) << err;
      EXPECT_NE(std::string::npos, err.find("bad.img")) << err;
      // Even when damage is found after good frames went out, no byte handed on may differ from
      // the disk.
      EXPECT_TRUE(got.bytes_ok);
    }
  }
}

// A writer's temporary file is told by its header alone: whole and naming the set, cut short
// with nothing that says otherwise, or another set's or no image at all; a whole header that does
// not check is not read.
TEST_F(Chunk_Image, header_owner_tells_an_unfinished_image_by_its_header)
{
  Source src;
  ASSERT_TRUE(write_image("whole.img", {{0, 70000}}, COMPR_ZSTD, src));
  const std::string whole = file("whole.img");
  ASSERT_GT(whole.size(), 200u);
  unsigned char other_uuid[16];
  std::memcpy(other_uuid, set_uuid, 16);
  other_uuid[0] ^= 1;
  // A valid header with the first uuid byte flipped and every other field defaulted.
  std::string other(128, '\0');
  {
    client_io::chunk::Header h;
    std::memcpy(h.set_uuid, other_uuid, 16);
    client_io::chunk::encode_header(h, nullptr, reinterpret_cast<unsigned char*>(&other[0]));
  }
  // A header announcing 10 bytes of superblock data, so a file that stops inside those bytes is
  // still unfinished rather than foreign.
  std::string with_data(128, '\0');
  {
    client_io::chunk::Header h;
    std::memcpy(h.set_uuid, set_uuid, 16);
    h.data_len = 10;
    client_io::chunk::encode_header(h, "0123456789", reinterpret_cast<unsigned char*>(&with_data[0]));
  }
  std::string damaged = whole;
  // Byte 60 is in the level field, so the header is whole but fails its CRC.
  flip(damaged, 60);
  using Owner = Image_Block_Reader::Owner;
  const struct Case {
    const char* what;
    std::string bytes;
    Owner owner;
  } cases[] = {
      {"a whole image", whole, Owner::set},
      {"its header and some frames", whole.substr(0, 200), Owner::set},
      {"its header alone", whole.substr(0, 128), Owner::set},
      {"empty", "", Owner::cut},
      {"cut in the magic", whole.substr(0, 5), Owner::cut},
      {"cut in the set uuid", whole.substr(0, 20), Owner::cut},
      {"cut after the set uuid", whole.substr(0, 100), Owner::cut},
      {"cut in the superblock data", with_data + "01234", Owner::cut},
      {"its header with superblock data", with_data + "0123456789", Owner::set},
      {"another set's header", other, Owner::other},
      {"another set's header, cut", other.substr(0, 20), Owner::other},
      {"a foreign file", "hello", Owner::other},
      {"zeros", std::string(128, '\0'), Owner::other},
      {"a damaged header", damaged, Owner::unread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_file("t.img", c.bytes);
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(pool(), Client_IO_Base::Options()));
    ASSERT_TRUE(io.open("t.img", Client_IO::OPEN_READ, 0, 0)) << io.error_text();
    // Cast to int so gtest can print a mismatch.
    EXPECT_EQ(static_cast<int>(Image_Block_Reader::header_owner(io, set_uuid)), static_cast<int>(c.owner));
    if (c.owner == Owner::unread) {
      EXPECT_NE(std::string(io.error_text()).find("checksum"), std::string::npos) << io.error_text();
    }
  }
}

TEST_F(Chunk_Image, a_crash_before_close_leaves_nothing_under_the_final_name)
{
  // The child dies at two moments: in the middle of the data, and after the image was sealed
  // but before close() could publish it.
  for (int when = 0; when < 2; ++when) {
    SCOPED_TRACE(when == 0 ? "mid-write" : "before close");
    // Each crash runs in a child process; _exit skips destructors, so neither close nor any
    // cleanup by Client_IO_Ex runs.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Client_IO_Ex io;
      Client_IO_Base::Options o;
      // Exit status 2 marks a failed setup, which the parent's check for status 0 catches.
      if (!io.connect(pool(), o) || !io.open("c/crash.img", Client_IO::OPEN_WRITE, 0, 0))
        _exit(2);
      Image_Block_Writer w(&io);
      w.init(512, 1 << 20, 1, 0);
      w.write_superblock(set_uuid, set_uuid, 0, nullptr, 0);
      w.add_block(0, 4 << 20);
      Source src;
      w.write_blocks(nullptr, [&](void*& out, std::uint32_t len, std::int64_t off) {
        // Dies once the reader is asked for anything at or past 2 MiB of the 4 MiB range.
        if (when == 0 && off >= (2 << 20))
          _exit(0);
        return src(out, len, off);
      });
      // Reached only in the second pass: the image is complete, but close never runs.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Neither crash may leave a file under the final name, and a read of it must fail.
    EXPECT_FALSE(exists("c/crash.img"));
    Pieces got;
    EXPECT_FALSE(read_image("c/crash.img", got, 0));
  }
}

TEST_F(Chunk_Image, failed_writes_publish_nothing_and_clean_up)
{
  struct Case {
    const char* name;
    Image_Block_Writer::Read_Callback read;
    Image_Block_Writer::Progress_Callback progress;
    const char* reason;
  };
  int zero_calls = 0;
  const Case cases[] = {
      {"reader gives 0 bytes",
       [&](void*& out, std::uint32_t, std::int64_t) -> ssize_t {
         // Points out at a real byte but answers 0; zero_calls must end at 1, so the writer gives
         // up at once instead of asking again.
         static char c;
         out = &c;
         return ++zero_calls, 0;
       },
       nullptr, "gave no bytes at offset 0"},
      {"reader fails", [](void*&, std::uint32_t, std::int64_t) -> ssize_t { return -5; }, nullptr,
       "failed to read"},
      {"reader answers more than asked",
       [](void*& out, std::uint32_t len, std::int64_t) -> ssize_t {
         // Static and 2 MiB, so the len + 1 bytes it claims are backed by memory for any request
         // at the 1 MiB block size.
         static char buf[1 << 21];
         out = buf;
         return len + 1;
       },
       nullptr, "more bytes than asked"},
      {"progress says stop",
       [](void*& out, std::uint32_t len, std::int64_t off) -> ssize_t {
         static Source s;
         return s(out, len, off);
       },
       [](std::uint64_t) { return false; }, "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client_IO_Ex io;
    Client_IO_Base::Options o;
    ASSERT_TRUE(io.connect(pool(), o));
    ASSERT_TRUE(io.open("f/x.img", Client_IO::OPEN_WRITE, 0, 0));
    Image_Block_Writer w(&io);
    ASSERT_TRUE(w.init(512, 1 << 20, 1, 0));
    ASSERT_TRUE(w.write_superblock(set_uuid, set_uuid, 0, nullptr, 0));
    w.add_block(0, 3 << 20);
    EXPECT_FALSE(w.write_blocks(c.progress, c.read));
    EXPECT_NE(std::string::npos, std::string(io.error_text()).find(c.reason)) << io.error_text();
    // After a failed write, close reports failure and says the image was discarded. A second close
    // succeeds because nothing is open, the folder f holds no files, and removing the absent name
    // still succeeds.
    EXPECT_FALSE(io.close());
    EXPECT_NE(std::string::npos, std::string(io.error_text()).find("discarded"));
    EXPECT_TRUE(io.close());  // nothing open any more
    EXPECT_EQ(0, entries("f"));
    EXPECT_TRUE(io.remove("f/x.img"));  // gone already
  }
  EXPECT_EQ(1, zero_calls);
}

// A write that the pool refuses fails the image with the pool's own reason, whichever frame it
// hits and whether helpers compress the frames or not. Each case runs in a child process: the
// pool's fault hook and the file size limit hold for a whole process.
TEST_F(Chunk_Image, a_refused_pool_write_fails_the_image_with_its_cause)
{
  struct Case {
    const char* name;
    const char* pool_fault;  // FC_TEST_POOL_FAULT of the child
    bool budget_unwritable;  // a shared rate budget that no byte may be written to
    const char* cause;
  };
  const Case cases[] = {
      // The superblock and the range table are the first two writes.
      {"full at the first frame", "write=ENOSPC,after=2,count=0", false, "No space left on device"},
      {"full at the fourth frame", "write=ENOSPC,after=5,count=0", false,
       "No space left on device"},
      {"the rate budget cannot be written", "", true, "Failed to write the rate budget"},
  };
  for (const Case& c : cases) {
    for (unsigned helpers : {0u, 2u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(helpers) + " helpers");
      int out[2];
      ASSERT_EQ(0, ::pipe(out));
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(out[0]);
        ::setenv("FC_TEST_POOL_FAULT", c.pool_fault, 1);
        ::setenv("FC_ROOT_DIR", dir_.path().c_str(), 1);  // the rate budget's state folder
        Client_IO_Base::Options o;  // stored frames: every frame is a write of its own
        o.overwrite = true;
        if (c.budget_unwritable) {
          // A limit must exist for the named budget to be used at all.
          o.rate_limits.dest_rate_limits.push_back({0, 86400, 1u << 30});
          o.rate_budget = "job-refused";
          o.rate_budget_run = "run";
        }
        Client_IO_Ex io;
        bool ok = io.connect(pool(), o) && io.open("f/x.img", Client_IO::OPEN_WRITE, 0, 0);
        // The size limit is set only after connect and open succeed. With SIGXFSZ ignored, a write
        // over the limit fails with an error instead of killing the child.
        if (ok && c.budget_unwritable) {
          ::signal(SIGXFSZ, SIG_IGN);
          const struct rlimit none = {0, 0};
          ok = ::setrlimit(RLIMIT_FSIZE, &none) == 0;
        }
        Image_Block_Writer w(&io);
        w.compress_helpers(helpers);
        w.add_block(0, 6 << 20);
        ok = ok && w.init(512, 1 << 20, 1, 0) &&
             w.write_superblock(set_uuid, set_uuid, 0, nullptr, 0) &&
             !w.write_blocks(nullptr, Source());
        // ok stays true only if write_blocks failed; otherwise the fixed text cannot contain the
        // cause, and the parent's check fails.
        const std::string text = ok ? io.error_text() : "the write did not fail as the case asks";
        const bool sent =
            ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(sent ? 0 : 1);
      }
      ::close(out[1]);
      std::string text;
      char buf[512];
      // Reads until the child's end of the pipe closes, which _exit does.
      for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
      ::close(out[0]);
      int status = 0;
      ASSERT_EQ(child, ::waitpid(child, &status, 0));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_NE(std::string::npos, text.find(c.cause)) << text;
      EXPECT_NE(std::string::npos, text.find("f/x.img")) << text;
    }
  }
  // Checked once after every child: no case published the image.
  EXPECT_FALSE(exists("f/x.img"));
}

TEST_F(Chunk_Image, stopping_the_reader_fails_the_read)
{
  Source src;
  ASSERT_TRUE(write_image("s.img", {{0, 3 << 20}}, COMPR_NONE, src));
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool(), Client_IO_Base::Options()));
  ASSERT_TRUE(io.open("s.img", Client_IO::OPEN_READ, 0, 0));
  int calls = 0;
  EXPECT_FALSE(Image_Block_Reader::read_blocks_align(
      io, [&](const char*, std::uint64_t, std::int64_t) { return ++calls < 2; }, 1 << 20));
  EXPECT_EQ(2, calls);
  EXPECT_NE(std::string::npos, std::string(io.error_text()).find("stopped")) << io.error_text();
}

TEST_F(Chunk_Image, writer_refuses_bad_settings_and_out_of_order_calls)
{
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool(), Client_IO_Base::Options()));
  ASSERT_TRUE(io.open("o.img", Client_IO::OPEN_WRITE, 0, 0));
  Image_Block_Writer w(&io);
  // Each of these calls is refused in turn: the superblock before init, a sector size of 500, a
  // block size of 0, a third argument of 2, and write_blocks before any superblock.
  EXPECT_FALSE(w.write_superblock(set_uuid, set_uuid, 0, nullptr, 0));  // before init
  EXPECT_FALSE(w.init(500, 4096, 1, 0));
  EXPECT_FALSE(w.init(512, 0, 1, 0));
  EXPECT_FALSE(w.init(512, 4096, 2, 0));
  EXPECT_FALSE(w.write_blocks(nullptr, Source()));  // before the superblock
  ASSERT_TRUE(w.init(512, 4096, 1, 0));
  ASSERT_TRUE(w.write_superblock(set_uuid, set_uuid, 0, nullptr, 0));
  // A second superblock is refused.
  EXPECT_FALSE(w.write_superblock(set_uuid, set_uuid, 0, nullptr, 0));
  // ~0 − 10 + 100 runs past the largest offset, which write_blocks reports as "beyond".
  w.add_block(~0ull - 10, 100);
  EXPECT_FALSE(w.write_blocks(nullptr, Source()));
  EXPECT_NE(std::string::npos, std::string(io.error_text()).find("beyond"));
  EXPECT_FALSE(io.close());

  // Asked to encrypt, which it cannot: refused rather than stored in clear.
  Client_IO_Ex enc;
  Client_IO_Base::Options eo;
  eo.encryption_algorithm = ENCRYPT_AES_256_CBC;
  ASSERT_TRUE(enc.connect(pool(), eo));
  ASSERT_TRUE(enc.open("e.img", Client_IO::OPEN_WRITE, 0, 0));
  Image_Block_Writer ew(&enc);
  // With encryption asked for, init fails and close fails. entries(".") then shows that the pool
  // root holds nothing, neither o.img nor e.img.
  EXPECT_FALSE(ew.init(512, 4096, 1, 0));
  EXPECT_NE(std::string::npos, std::string(enc.error_text()).find("encrypted")) << enc.error_text();
  EXPECT_FALSE(enc.close());
  EXPECT_EQ(0, entries("."));
}

} // namespace
