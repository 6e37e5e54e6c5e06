// The chunk image reader over damaged images. The first input byte picks the block-size window
// of the read (bits 0-2) and whether the target first repairs every checksum it can (bit 3),
// so that damage behind the checksums (lengths, offsets, counts, codecs, compressed data) is
// reached too; the rest is the image. A read may fail, but one that succeeds must have handed
// on every stored range once, in order, in pieces within their windows, and every frame's
// bytes must match that frame's own checksum.
#include "fuzz/fuzz_support.h"
#include "fuzz/memory_client_io.h"

#include "platform/client_io/chunk_format.h"
#include "platform/client_io/crc32c.h"
#include "platform/client_io/image_block_reader.h"

#include <vector>

namespace chunk = client_io::chunk;

FUZZ_INIT()

namespace {

struct Piece {
  std::uint64_t offset;
  std::uint64_t length;
};

unsigned char* at(std::string& s, std::size_t off)
{
  return reinterpret_cast<unsigned char*>(&s[off]);
}

// Rewrites the header, range table, frame header, stored frame data and footer checksums of
// whatever parts of the image are where the layout puts them.
void repair(std::string& img)
{
  const std::size_t size = img.size();
  if (size < chunk::header_size + chunk::footer_size)
    return;
  const std::size_t data_len = chunk::get32(at(img, 72));
  if (data_len > size - chunk::header_size)
    return;
  const std::uint32_t hc = client_io::crc32c(0, at(img, 0), chunk::header_size - 4);
  chunk::put32(at(img, chunk::header_size - 4),
               data_len == 0 ? hc : client_io::crc32c(hc, at(img, chunk::header_size), data_len));
  const std::size_t foot = size - chunk::footer_size;
  std::size_t pos = chunk::header_size + data_len;
  if (pos + chunk::ranges_head_size > foot)
    return;
  const std::uint64_t count = chunk::get32(at(img, pos + 4));
  const std::uint64_t table = chunk::ranges_head_size + count * chunk::range_entry_size + 4;
  if (pos + table > foot)
    return;
  chunk::put32(at(img, pos + table - 4), client_io::crc32c(0, at(img, pos), table - 4));
  pos += table;
  std::uint32_t frames_crc = 0;
  while (pos + chunk::frame_header_size <= foot && img.compare(pos, 4, "FRAM") == 0) {
    unsigned char* const fh = at(img, pos);
    const std::uint32_t raw = chunk::get32(fh + 16);
    const std::uint32_t stored = chunk::get32(fh + 20);
    if (stored > foot - pos - chunk::frame_header_size)
      break;
    if (fh[4] == chunk::CODEC_STORED && raw == stored)
      chunk::put32(fh + 24, client_io::crc32c(0, fh + chunk::frame_header_size, raw));
    chunk::put32(fh + 28, client_io::crc32c(0, fh, 28));
    unsigned char c[4];
    chunk::put32(c, chunk::get32(fh + 24));
    frames_crc = client_io::crc32c(frames_crc, c, 4);
    pos += chunk::frame_header_size + stored;
  }
  unsigned char* const f = at(img, foot);
  chunk::put32(f + 32, frames_crc);
  chunk::put32(f + chunk::footer_size - 4, client_io::crc32c(0, f, chunk::footer_size - 4));
}

// The frames' raw lengths and checksums, walked from the end of the range table.
std::vector<chunk::Frame> frames_of(const std::string& img, std::size_t pos, std::size_t foot)
{
  std::vector<chunk::Frame> out;
  while (pos + chunk::frame_header_size <= foot) {
    chunk::Frame f;
    if (!chunk::decode_frame(reinterpret_cast<const unsigned char*>(img.data() + pos), f, nullptr))
      break;
    out.push_back(f);
    pos += chunk::frame_header_size + f.stored_len;
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 1)
    return 0;
  static const std::uint64_t windows[8] = {0, 512, 4096, 65536, 1u << 20, 3000, 2u << 20, 1};
  const std::uint64_t window = windows[data[0] & 7];
  std::string img = fuzz::text(data + 1, size - 1);
  if (data[0] & 8)
    repair(img);

  fuzz::Memory_Client_IO io(img);
  Image_Block_Reader::Info info;
  const bool has_info = Image_Block_Reader::read_info(io, info);

  std::vector<Piece> pieces;
  std::string out;
  const bool ok = Image_Block_Reader::read_blocks_align(
      io,
      [&](const char* buf, std::uint64_t len, std::int64_t off) {
        FUZZ_CHECK(off >= 0 && len > 0 && len <= Image_Block_Reader::max_piece,
                   std::to_string(off) + "+" + std::to_string(len));
        pieces.push_back(Piece{static_cast<std::uint64_t>(off), len});
        out.append(buf, len);
        return true;
      },
      window);
  if (!ok) {
    FUZZ_CHECK(*io.error_text() != '\0', "a failed read without a reason");
    return 0;
  }
  FUZZ_CHECK(has_info, "the image reads but its info does not");

  // Every range once, in order, cut only at window boundaries.
  std::size_t p = 0;
  std::uint64_t total = 0;
  for (const Block& r : info.ranges) {
    std::uint64_t next = r.offset;
    while (next < r.offset + r.length) {
      FUZZ_CHECK(p < pieces.size() && pieces[p].offset == next &&
                     pieces[p].length <= r.offset + r.length - next,
                 "pieces do not follow the range at " + std::to_string(r.offset));
      if (window != 0)
        FUZZ_CHECK(pieces[p].offset / window == (pieces[p].offset + pieces[p].length - 1) / window,
                   "a piece crosses a window boundary");
      next += pieces[p].length;
      ++p;
    }
    total += r.length;
  }
  FUZZ_CHECK(p == pieces.size(), "pieces beyond the stored ranges");
  FUZZ_CHECK(total == info.raw_bytes && out.size() == total, "byte count differs from the footer");

  // Each frame's bytes against its own checksum.
  const std::size_t foot = img.size() - chunk::footer_size;
  std::size_t pos = chunk::header_size + chunk::get32(reinterpret_cast<const unsigned char*>(img.data() + 72));
  pos += chunk::ranges_head_size + info.ranges.size() * chunk::range_entry_size + 4;
  std::uint64_t done = 0;
  for (const chunk::Frame& f : frames_of(img, pos, foot)) {
    if (done >= out.size())
      break;
    FUZZ_CHECK(f.raw_len <= out.size() - done, "a frame longer than the bytes handed on");
    FUZZ_CHECK(client_io::crc32c(0, out.data() + done, f.raw_len) == f.raw_crc,
               "bytes handed on do not match their frame's checksum");
    done += f.raw_len;
  }
  FUZZ_CHECK(done == out.size(), "bytes handed on that no frame holds");

  // A reader that stops the read makes it fail.
  if (pieces.size() >= 2) {
    std::size_t calls = 0;
    fuzz::Memory_Client_IO again(img);
    FUZZ_CHECK(!Image_Block_Reader::read_blocks_align(
                   again, [&](const char*, std::uint64_t, std::int64_t) { return ++calls < 2; },
                   window),
               "a stopped read reported success");
  }
  return 0;
}
