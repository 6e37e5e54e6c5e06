// Frames compressed on helper threads: the image is the same bytes whatever the number of
// helpers, frames reach the sink in order, and a failure stops the encoder without a hang.
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/frame_encoder.h"
#include "platform/client_io/image_writer.h"
#include "tests/storage/temp_dir.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace chunk = client_io::chunk;

// Zeros, text and noise by 64 KiB stretches: some frames shrink under zstd, some do not.
char disk_byte(std::uint64_t off)
{
  // Each 64 KiB stretch cycles through zeros, text and noise by (off >> 16) % 3. For example, off
  // 0x20000 gives 2, which is noise, and off 0x30000 gives 3 % 3 = 0, which is zeros again.
  const std::uint64_t region = (off >> 16) % 3;
  if (region == 0)
    return 0;
  // The text is 16 characters long, so off % 16 walks one line over and over and never reaches the
  // literal's terminating NUL.
  if (region == 1)
    return "log line 42: ok\n"[off % 16];
  // The byte comes from a multiply, a shift-xor and the top 8 bits. It depends only on the offset,
  // so the writer's reads and the sink's checks always agree on it.
  std::uint64_t x = off * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<char>(x >> 56);
}

// The same function supplies the reads the writer consumes and the bytes the sink expects. This
// lets both tests compare against one source.
std::vector<char> disk_bytes(std::uint64_t off, std::size_t n)
{
  std::vector<char> b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = disk_byte(off + i);
  return b;
}

// Returns the whole image file written with the given helper count and read size. It uses EXPECT
// rather than ASSERT, because gtest's ASSERT only works in functions returning void.
std::string write_image(const std::string& folder, unsigned helpers, std::size_t read_size)
{
  // Only the first three bytes are set and the other thirteen are zero.
  const unsigned char uuid[16] = {1, 2, 3};
  Client_IO_Ex io;
  Client_IO_Base::Options o;
  o.compression_method = COMPR_ZSTD;
  // Each call writes the same x.img in the same folder, so the earlier image must be replaced.
  o.overwrite = true;
  EXPECT_TRUE(io.connect("file://" + folder, o)) << io.error_text();
  EXPECT_TRUE(io.open("x.img", Client_IO::OPEN_WRITE, 0, 0)) << io.error_text();
  Image_Block_Writer w(&io);
  w.compress_helpers(helpers);
  EXPECT_TRUE(w.init(512, 1 << 20, 1, 0) && w.write_superblock(uuid, uuid, 0, nullptr, 0));
  // Odd lengths and a range shorter than a frame, so frames are filled from several reads.
  w.add_blocks({{0, (9 << 20) + 12345}, {20 << 20, 4097}, {30 << 20, 3 << 20}});
  // The callback hands out buf.data(), so the bytes must live outside the lambda until the next
  // read replaces them.
  std::vector<char> buf;
  std::uint64_t progress = 0;
  const bool ok = w.write_blocks([&](std::uint64_t n) { progress += n; return true; },
                                 [&](void*& out, std::uint32_t len, std::int64_t off) -> ssize_t {
                                   // Answering fewer bytes than asked forces the writer to handle
                                   // short reads. With 300000, a 1 MiB request returns 300000
                                   // bytes.
                                   buf = disk_bytes(static_cast<std::uint64_t>(off), std::min<std::size_t>(len, read_size));
                                   out = buf.data();
                                   return static_cast<ssize_t>(buf.size());
                                 });
  EXPECT_TRUE(ok) << io.error_text();
  // The progress total is the sum of the three extent lengths: (9 MiB + 12345) + 4097 + 3 MiB =
  // 12599354 bytes.
  EXPECT_EQ(progress, (9u << 20) + 12345u + 4097u + (3u << 20));
  EXPECT_TRUE(io.close()) << io.error_text();
  // Reading through istreambuf_iterator keeps every byte, NULs included, so the images compare
  // exactly.
  std::ifstream in(folder + "/x.img", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Frame_Encoder, the_image_is_the_same_whatever_the_helpers)
{
  storage_test::Temp_Dir dir;
  // 300000 does not divide 1 MiB, so reads end in the middle of frames.
  const std::size_t read_sizes[] = {1 << 20, 300000};
  for (std::size_t rs : read_sizes) {
    SCOPED_TRACE("reads of " + std::to_string(rs));
    // The image written with no helpers is the reference. ASSERT_GT keeps two empty results from
    // comparing equal.
    const std::string serial = write_image(dir.path(), 0, rs);
    ASSERT_GT(serial.size(), 1000u);
    for (unsigned helpers : {1u, 3u, 8u})
      EXPECT_TRUE(write_image(dir.path(), helpers, rs) == serial) << helpers << " helpers";
  }
}

TEST(Frame_Encoder, frames_reach_the_sink_in_order_and_decode_to_their_bytes)
{
  std::vector<chunk::Frame> seen;
  bool bytes_ok = true;
  // This is the decompression target. Every frame put below is at most frame_bytes long.
  std::vector<char> raw(chunk::frame_bytes);
  client_io::Frame_Encoder enc(chunk::CODEC_ZSTD, 1, 3,
                               [&](const chunk::Frame& f, const void* payload, std::string&) {
                                 seen.push_back(f);
                                 const std::vector<char> want = disk_bytes(f.offset, f.raw_len);
                                 // Frames can reach the sink with either codec. A frame not marked
                                 // zstd must carry its raw bytes unchanged.
                                 if (f.codec == chunk::CODEC_ZSTD) {
                                   // ZSTD_decompress returns either the decoded size or an error
                                   // code. An error code never equals raw_len, so a bad frame
                                   // fails the check below.
                                   const std::size_t n = ZSTD_decompress(raw.data(), raw.size(), payload, f.stored_len);
                                   // Only the first raw_len bytes are compared. Bytes of raw
                                   // beyond them are left over from earlier frames.
                                   bytes_ok = bytes_ok && n == f.raw_len && std::equal(want.begin(), want.end(), raw.begin());
                                 } else {
                                   bytes_ok = bytes_ok && f.stored_len == f.raw_len &&
                                              std::equal(want.begin(), want.end(), static_cast<const char*>(payload));
                                 }
                                 return true;
                               });
  ASSERT_TRUE(enc.ready());
  std::string err;
  std::vector<char> buf;
  constexpr int frames = 40;
  for (int i = 0; i < frames; ++i) {
    // Frame lengths shrink by 1000 bytes per step of i % 5; frame 3, for example, is frame_bytes -
    // 3000. Offsets are 1 MiB apart.
    buf = disk_bytes(std::uint64_t(i) << 20, chunk::frame_bytes - (i % 5) * 1000);
    ASSERT_TRUE(enc.put(buf.data(), static_cast<std::uint32_t>(buf.size()), std::uint64_t(i) << 20, err)) << err;
    // Overwriting right after put shows that put copied the bytes. If the encoder kept the
    // pointer, the helpers would compress 'X's and the sink's comparison would fail.
    std::fill(buf.begin(), buf.end(), 'X');  // the encoder took its own copy
  }
  // Helpers may still hold frames until finish, so seen is only complete after it returns.
  ASSERT_TRUE(enc.finish(err)) << err;
  ASSERT_EQ(seen.size(), std::size_t(frames));
  for (int i = 0; i < frames; ++i)
    EXPECT_EQ(seen[i].offset, std::uint64_t(i) << 20);
  EXPECT_TRUE(bytes_ok);
}

TEST(Frame_Encoder, a_failing_sink_stops_it)
{
  for (unsigned helpers : {0u, 2u}) {
    SCOPED_TRACE(std::to_string(helpers) + " helpers");
    int calls = 0;
    client_io::Frame_Encoder enc(chunk::CODEC_ZSTD, 1, helpers,
                                 [&](const chunk::Frame&, const void*, std::string& e) {
                                   // The sink accepts calls 1 and 2 and fails the third.
                                   if (++calls < 3)
                                     return true;
                                   e = "disk full";
                                   return false;
                                 });
    std::vector<char> buf = disk_bytes(0, 4096);
    std::string err;
    bool failed = false;
    // With helpers, the sink's failure can surface on a later put or only at finish, hence the
    // fallback below.
    for (int i = 0; i < 20 && !failed; ++i)
      failed = !enc.put(buf.data(), 4096, std::uint64_t(i) << 20, err);
    if (!failed)
      failed = !enc.finish(err);
    EXPECT_TRUE(failed);
    EXPECT_EQ(err, "disk full");
    // Exactly three calls: nothing reaches the sink after the one that failed.
    EXPECT_EQ(calls, 3);
    // Frames still with the helpers are dropped when it goes.
  }
  client_io::Frame_Encoder enc(chunk::CODEC_STORED, 0, 2, [](const chunk::Frame&, const void*, std::string&) { return true; });
  std::string err;
  // A 0-byte put is refused with a message, even with the stored codec.
  EXPECT_FALSE(enc.put("x", 0, 0, err));
  EXPECT_FALSE(err.empty());
}

// A caller that goes on after a failure (puts more frames, then finishes) must not get frames
// past the dropped one into the image: the first failure answers every later call.
TEST(Frame_Encoder, nothing_reaches_the_sink_after_the_first_failure)
{
  struct Row {
    const char* name;
    int failing_sink_call;   // the sink fails this call (1-based), once; 0: never
    int refused_frame;       // this frame is put with a length the encoder refuses; -1: none
    const char* first_error;
  };
  const Row rows[] = {
    {"the sink fails once", 3, -1, "disk full"},
    {"a frame is refused", 0, 4, "a frame of 0 bytes"},
  };
  for (const Row& row : rows) {
    for (unsigned helpers : {0u, 2u}) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(helpers) + " helpers");
      std::vector<std::uint64_t> seen;
      client_io::Frame_Encoder enc(chunk::CODEC_ZSTD, 1, helpers,
                                   [&](const chunk::Frame& f, const void*, std::string& e) {
                                     seen.push_back(f.offset);
                                     // seen already holds this frame, so its size is the 1-based
                                     // call number. A row with 0 never matches.
                                     if (static_cast<int>(seen.size()) != row.failing_sink_call)
                                       return true;
                                     e = "disk full";
                                     return false;
                                   });
      ASSERT_TRUE(enc.ready());
      const std::vector<char> buf = disk_bytes(0, 4096);
      std::string err;
      std::string first;
      for (int i = 0; i < 20; ++i) {
        // The refused frame is given length 0, which put rejects.
        const std::uint32_t len = i == row.refused_frame ? 0 : 4096;
        // Clearing err on each call makes the comparison below test this call's message, not a
        // leftover.
        err.clear();
        const bool taken = enc.put(buf.data(), len, std::uint64_t(i) << 20, err);
        // Once a failure has been seen, every later put must return false.
        EXPECT_TRUE(first.empty() || !taken) << "frame " << i << " taken after a failure";
        if (!taken) {
          if (first.empty())
            first = err;
          EXPECT_EQ(err, first) << "frame " << i;
        }
      }
      err.clear();
      EXPECT_FALSE(enc.finish(err));
      EXPECT_EQ(first, row.first_error);
      EXPECT_EQ(err, first);
      // The frame that failed (the sink's) or was refused is where the image stops.
      const std::uint64_t dropped = row.refused_frame >= 0
                                      ? std::uint64_t(row.refused_frame) << 20
                                      : std::uint64_t(row.failing_sink_call - 1) << 20;
      for (std::size_t k = 0; k < seen.size(); ++k) {
        EXPECT_LE(seen[k], dropped) << "frame " << k << " went past the dropped one";
        // The sink must see frames contiguous from offset 0, in order.
        EXPECT_EQ(seen[k], std::uint64_t(k) << 20);
      }
      // The failing frame was recorded by the sink before it returned false, so the count equals
      // the failing call number.
      if (row.failing_sink_call > 0)
        EXPECT_EQ(seen.size(), std::size_t(row.failing_sink_call));
    }
  }
}

} // namespace
