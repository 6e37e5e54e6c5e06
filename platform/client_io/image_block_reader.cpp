/*
 * Reads a chunk image through a Client_IO and checks every layer in turn: the header and its CRC,
 * the footer, whose offset must match the image's length, and the range table and its CRC. It then
 * reads each range's frames in order. Each frame's data is checked against its raw CRC, and the
 * chain of those CRCs, together with the frame count, must match the footer. Reader keeps one
 * pass's state: the position pos_, reused buffers for stored and raw frames, a zstd context made
 * on first need, and a pending piece that gathers frame bytes before they go to the callback.
 * Every failure sets the io's error text and returns false.
 */
#include "platform/client_io/image_block_reader.h"

#include "platform/client_io/chunk_format.h"
#include "platform/client_io/crc32c.h"
#include "platform/client_io/data_buffer.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace chunk = client_io::chunk;

namespace {

struct DCtx_Deleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One pass over one image.
class Reader {
public:
  explicit Reader(Client_IO& io) : io_(io) {}

  bool fail(const std::string& why)
  {
    io_.set_error_text("chunk image '" + io_.path() + "': " + why);
    return false;
  }

  bool read_exact(void* buf, std::size_t len, std::uint64_t at)
  {
    // A negative result means the io has already set its error; a short read is reported with the
    // offset where the data ended.
    const ssize_t n = io_.read_at(buf, len, at);
    if (n < 0)
      return false;  // the io said why
    if (static_cast<std::size_t>(n) != len)
      return fail("truncated at offset " + std::to_string(at + static_cast<std::uint64_t>(n)));
    return true;
  }

  bool load_info(Image_Block_Reader::Info& info)
  {
    const std::uint64_t size = io_.stored_size();
    // The smallest image holds a header, a range table head, its 4-byte CRC and a footer; a file
    // shorter than a header gets its own message.
    if (size < chunk::header_size + chunk::ranges_head_size + 4 + chunk::footer_size)
      return fail(size < chunk::header_size ? "too short to be a chunk image"
                                            : "truncated: too short to hold a footer");
    unsigned char head[chunk::header_size];
    if (!read_exact(head, sizeof head, 0))
      return false;
    chunk::Header h;
    std::string why;
    if (!chunk::decode_header(head, h, &why))
      return fail(why);
    std::vector<unsigned char> data(h.data_len);
    if (h.data_len > 0 && !read_exact(data.data(), data.size(), chunk::header_size))
      return false;
    if (!chunk::check_header_crc(head, data.data(), data.size()))
      return fail("damaged header (checksum mismatch)");
    std::memcpy(info.set_uuid, h.set_uuid, 16);
    std::memcpy(info.parent_uuid, h.parent_uuid, 16);
    info.sector_size = h.sector_size;
    info.block_size = h.block_size;
    info.user_value = h.user_value;

    unsigned char foot[chunk::footer_size];
    if (!read_exact(foot, sizeof foot, size - chunk::footer_size))
      return false;
    if (!chunk::decode_footer(foot, footer_, &why))
      return fail(why);
    // The footer records its own offset, so an image that was cut short or had bytes appended
    // fails here.
    if (footer_.footer_offset != size - chunk::footer_size)
      return fail("footer does not match the image's length (truncated or extended)");

    pos_ = chunk::header_size + h.data_len;
    unsigned char rh[chunk::ranges_head_size];
    if (!read_exact(rh, sizeof rh, pos_))
      return false;
    // Range table head: a 4-byte magic, the range count at byte 4, and the total raw bytes at byte
    // 8.
    const std::uint32_t count = chunk::get32(rh + 4);
    const std::uint64_t total = chunk::get64(rh + 8);
    // The table's size is checked against the footer offset before the buffer is allocated, so a
    // damaged count cannot ask for more memory than the image could hold.
    if (std::memcmp(rh, chunk::ranges_magic, 4) != 0 || count != footer_.range_count ||
        pos_ + chunk::ranges_head_size + std::uint64_t(count) * chunk::range_entry_size + 4 >
            footer_.footer_offset)
      return fail("damaged range table");
    std::vector<unsigned char> table(chunk::ranges_head_size + std::size_t(count) * chunk::range_entry_size + 4);
    std::memcpy(table.data(), rh, sizeof rh);
    if (!read_exact(table.data() + sizeof rh, table.size() - sizeof rh, pos_ + sizeof rh))
      return false;
    // The table's last 4 bytes are the CRC of everything before them, the head included.
    const std::size_t crc_at = table.size() - 4;
    if (client_io::crc32c(0, table.data(), crc_at) != chunk::get32(&table[crc_at]))
      return fail("damaged range table (checksum mismatch)");
    info.ranges.clear();
    info.ranges.reserve(count);
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const unsigned char* e = &table[chunk::ranges_head_size + i * chunk::range_entry_size];
      // Each entry is a 64-bit disk offset followed by a 64-bit length.
      const Block b(chunk::get64(e), chunk::get64(e + 8));
      // Empty ranges are refused, and offset plus length must fit in int64, because the callback
      // takes a signed offset.
      if (b.length == 0 ||
          b.offset > std::uint64_t(std::numeric_limits<std::int64_t>::max()) - b.length)
        return fail("damaged range table (bad range)");
      sum += b.length;
      info.ranges.push_back(b);
    }
    if (sum != total || total != footer_.raw_bytes)
      return fail("range table does not match the footer");
    info.raw_bytes = total;
    pos_ += table.size();
    return true;
  }

  bool read_all(const Image_Block_Reader::Callback& cb, std::uint64_t block_size)
  {
    Image_Block_Reader::Info info;
    if (!load_info(info))
      return false;
    // window_ is the block size, where 0 hands every frame on whole, and cap_ is the largest
    // piece, at most max_piece.
    window_ = block_size;
    cap_ = block_size == 0 ? 0 : std::min(block_size, Image_Block_Reader::max_piece);
    cb_ = &cb;
    std::uint64_t frames = 0;
    std::uint32_t frames_crc = 0;
    // Frames follow the ranges in table order; expect is the disk offset at which the next frame
    // must start.
    for (const Block& r : info.ranges) {
      std::uint64_t expect = r.offset;
      std::uint64_t left = r.length;
      while (left > 0) {
        unsigned char fh[chunk::frame_header_size];
        if (pos_ + sizeof fh > footer_.footer_offset)
          return fail("missing frames for the range at offset " + std::to_string(r.offset));
        if (!read_exact(fh, sizeof fh, pos_))
          return false;
        chunk::Frame f;
        std::string why;
        if (!chunk::decode_frame(fh, f, &why))
          return fail(why + " at image offset " + std::to_string(pos_));
        if (f.offset != expect || f.raw_len > left)
          return fail("frame at image offset " + std::to_string(pos_) +
                      " does not continue its range");
        pos_ += sizeof fh;
        if (pos_ + f.stored_len > footer_.footer_offset)
          return fail("frame at image offset " + std::to_string(pos_) + " runs into the footer");
        if (!take_frame(f, expect))
          return false;
        pos_ += f.stored_len;
        unsigned char c[4];
        chunk::put32(c, f.raw_crc);
        // frames_crc chains the CRC-32C of each frame's raw_crc, written as 4 bytes by put32, in
        // image order.
        frames_crc = client_io::crc32c(frames_crc, c, 4);
        ++frames;
        left -= f.raw_len;
        if (left == 0 && !flush())
          return false;
        expect += f.raw_len;
      }
    }
    // All frames must end exactly at the footer and match the frame count and chained CRC that it
    // records.
    if (pos_ != footer_.footer_offset || frames != footer_.frame_count ||
        frames_crc != footer_.frames_crc)
      return fail("frames do not match the footer");
    return true;
  }

private:
  // Reads one frame's data into dest (raw_len bytes) and checks it.
  bool load_frame(const chunk::Frame& f, char* dest)
  {
    if (f.codec == chunk::CODEC_STORED) {
      if (!read_exact(dest, f.raw_len, pos_))
        return false;
    } else {
      if (!stored_.ensure(f.stored_len))
        return fail("out of memory for a frame");
      if (!read_exact(stored_.data(), f.stored_len, pos_))
        return false;
      if (!dctx_)
        dctx_.reset(ZSTD_createDCtx());
      if (!dctx_)
        return fail("out of memory for the decompressor");
      const std::size_t n =
          ZSTD_decompressDCtx(dctx_.get(), dest, f.raw_len, stored_.data(), f.stored_len);
      // A size other than raw_len counts as damage even when zstd reports no error.
      if (ZSTD_isError(n) || n != f.raw_len)
        return fail("damaged frame data at image offset " + std::to_string(pos_));
    }
    // Both paths end with the raw CRC check, so a frame that decompresses without error but to the
    // wrong bytes is still caught.
    if (client_io::crc32c(0, dest, f.raw_len) != f.raw_crc)
      return fail("damaged frame data at image offset " + std::to_string(pos_) +
                  " (checksum mismatch)");
    return true;
  }

  bool call(const char* data, std::uint64_t len, std::uint64_t off)
  {
    if (!(*cb_)(data, len, static_cast<std::int64_t>(off)))
      return fail("the reading was stopped at disk offset " + std::to_string(off));
    return true;
  }

  // Hands on the pending bytes up to `upto` bytes from their start.
  bool emit(std::uint64_t upto)
  {
    if (upto == 0)
      return true;
    const char* p = pend_.data() + head_;
    const std::uint64_t off = pend_off_;
    // The pointer and offset are taken before the state advances; a piece that empties starts
    // again at the beginning of pend_.
    head_ += upto;
    pend_len_ -= upto;
    pend_off_ += upto;
    if (pend_len_ == 0)
      head_ = 0;
    return call(p, upto, off);
  }

  bool flush() { return emit(pend_len_); }

  // Loads a checked frame and hands its bytes on in pieces within block-size windows. Frames
  // are read straight into the pending piece, so bytes are copied once.
  bool take_frame(const chunk::Frame& f, std::uint64_t off)
  {
    // A frame goes to raw_ when there is no window or when it is bigger than a piece; every other
    // frame lands in pend_.
    if (window_ == 0 || f.raw_len > cap_) {
      if (!raw_.ensure(f.raw_len))
        return fail("out of memory for a frame");
      if (!load_frame(f, raw_.data()))
        return false;
      if (window_ == 0)
        return call(raw_.data(), f.raw_len, off);
      // A frame wider than a piece: cut it up.
      if (!flush())
        return false;
      for (std::uint64_t done = 0; done < f.raw_len;) {
        const std::uint64_t at = off + done;
        // Each step runs to the next window boundary: with window 4096, off 1000 and raw_len
        // 10000, the steps are 3096, 4096 and 2808 bytes.
        const std::uint64_t n = std::min<std::uint64_t>(f.raw_len - done, (at / window_ + 1) * window_ - at);
        if (!call(raw_.data() + done, n, at))
          return false;
        done += n;
      }
      return true;
    }
    // A frame that does not continue the pending bytes starts a new piece.
    if (pend_len_ > 0 && pend_off_ + pend_len_ != off && !flush())
      return false;
    if (pend_len_ + f.raw_len > cap_ && !flush())
      return false;
    if (!pend_.ensure(cap_))
      return fail("out of memory for a piece");
    // When the free space after the pending bytes is too small, they are moved to the start of the
    // buffer.
    if (head_ + pend_len_ + f.raw_len > cap_) {
      std::memmove(pend_.data(), pend_.data() + head_, pend_len_);
      head_ = 0;
    }
    if (!load_frame(f, pend_.data() + head_ + pend_len_))
      return false;
    if (pend_len_ == 0)
      pend_off_ = off;
    pend_len_ += f.raw_len;
    // Whole windows go at once; so does a full piece.
    for (;;) {
      // Example with window 4096: a pending piece at offset 4000 holding 200 bytes crosses 4096,
      // so 96 bytes go out and 104 stay, now at offset 4096.
      const std::uint64_t boundary = (pend_off_ / window_ + 1) * window_;
      if (pend_off_ + pend_len_ < boundary)
        break;
      if (!emit(boundary - pend_off_))
        return false;
    }
    return pend_len_ == cap_ ? flush() : true;
  }

  Client_IO& io_;
  chunk::Footer footer_;
  std::uint64_t pos_ = 0;
  // Reused for every frame of the image (pieces of up to 32 MiB): huge pages, touched once.
  client_io::Data_Buffer stored_;
  client_io::Data_Buffer raw_;
  std::unique_ptr<ZSTD_DCtx, DCtx_Deleter> dctx_;
  const Image_Block_Reader::Callback* cb_ = nullptr;
  std::uint64_t window_ = 0;
  std::uint64_t cap_ = 0;
  client_io::Data_Buffer pend_;
  std::uint64_t pend_off_ = 0;
  std::uint64_t pend_len_ = 0;
  std::uint64_t head_ = 0;  // where the pending bytes start in pend_
};

} // namespace

bool Image_Block_Reader::read_info(Client_IO& io, Info& info)
{
  Reader r(io);
  return r.load_info(info);
}

// Classifies an image by its header alone. It returns other when the leading bytes differ from
// those of a default header carrying this set uuid, cut when the image stops inside the header or
// its data, unread on a read error or a damaged header, and set otherwise.
Image_Block_Reader::Owner Image_Block_Reader::header_owner(Client_IO& io, const unsigned char set_uuid[16])
{
  // The first 32 bytes of every header of that set: magic, version, size, flags, set uuid.
  unsigned char start[32];
  chunk::Header h;
  std::memcpy(h.set_uuid, set_uuid, 16);
  {
    unsigned char whole[chunk::header_size];
    chunk::encode_header(h, nullptr, whole);
    std::memcpy(start, whole, sizeof start);
  }
  const std::uint64_t size = io.stored_size();
  unsigned char head[chunk::header_size];
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head));
  // An empty image reads nothing, matches on zero bytes and is reported as cut.
  const ssize_t got = want == 0 ? 0 : io.read_at(head, want, 0);
  if (got < 0)
    return Owner::unread;  // the io said why
  // Getting fewer bytes than the stored size promised means the image changed while it was being
  // read.
  if (static_cast<std::size_t>(got) != want) {
    io.set_error_text("chunk image '" + io.path() + "': changed while it was read");
    return Owner::unread;
  }
  const std::size_t known = std::min(want, sizeof start);
  // The first 16 bytes are compared apart from the rest, and an image shorter than 32 bytes is
  // compared only as far as it goes.
  if (std::memcmp(head, start, std::min<std::size_t>(known, 16)) != 0)
    return Owner::other;  // no chunk image of this format
  if (known > 16 && std::memcmp(head + 16, start + 16, known - 16) != 0)
    return Owner::other;
  if (want < chunk::header_size)
    return Owner::cut;
  std::string why;
  if (!chunk::decode_header(head, h, &why)) {
    io.set_error_text("chunk image '" + io.path() + "': " + why);
    return Owner::unread;
  }
  if (size < chunk::header_size + h.data_len)
    return Owner::cut;
  std::vector<unsigned char> data(h.data_len);
  if (h.data_len > 0) {
    const ssize_t n = io.read_at(data.data(), data.size(), chunk::header_size);
    if (n < 0)
      return Owner::unread;
    if (static_cast<std::size_t>(n) != data.size()) {
      io.set_error_text("chunk image '" + io.path() + "': changed while it was read");
      return Owner::unread;
    }
  }
  if (!chunk::check_header_crc(head, data.data(), data.size())) {
    io.set_error_text("chunk image '" + io.path() + "': damaged header (checksum mismatch)");
    return Owner::unread;
  }
  return Owner::set;
}

bool Image_Block_Reader::read_blocks_align(Client_IO& io, const Callback& callback,
                                           std::uint64_t block_size)
{
  if (!callback) {
    io.set_error_text("no callback given");
    return false;
  }
  Reader r(io);
  return r.read_all(callback, block_size);
}

bool Image_Block_Reader::read_blocks_align(Client_IO* io, const Callback& callback,
                                           std::uint64_t block_size)
{
  // A null io returns false without setting any error text.
  return io != nullptr && read_blocks_align(*io, callback, block_size);
}
