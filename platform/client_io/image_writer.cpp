/*
 * Builds a chunk image in one forward pass through a Client_IO. init checks the geometry and picks
 * the codec and level from the io's options. write_superblock emits the header and its data.
 * write_blocks then emits the range table, the extents' bytes as frames from a Frame_Encoder, and
 * a footer, and seals the io. The calls must come in that order, each once, and the flags inited_,
 * superblock_written_ and written_ enforce this. Frame_Sink sits between the encoder and the io,
 * counting frames, raw bytes and written bytes and chaining a CRC over each frame's raw CRC, all
 * of which the footer records.
 */
#include "platform/client_io/image_writer.h"

#include "platform/client_io/chunk_format.h"
#include "platform/client_io/crc32c.h"
#include "platform/client_io/frame_encoder.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace chunk = client_io::chunk;

namespace qorv {

Image_Writer::Image_Writer(Client_IO* io) : io_(io) {}

Image_Writer::~Image_Writer() = default;

// With no io there is nowhere to put the text, so only false comes back.
bool Image_Writer::fail_(const std::string& text)
{
  if (io_ != nullptr)
    io_->set_error_text(text);
  return false;
}

bool Image_Writer::init(unsigned sector_size, std::size_t block_size, unsigned version,
                        unsigned flags)
{
  if (io_ == nullptr)
    return false;
  // x & (x - 1) clears the lowest set bit, so it is 0 only for a power of two: 4096 passes, while
  // 1536 fails because 1536 & 1535 = 1024.
  if (sector_size < 512 || sector_size > 65536 || (sector_size & (sector_size - 1)) != 0)
    return fail_("invalid sector size " + std::to_string(sector_size));
  // The header keeps block_size as 32 bits, so a larger value would be cut short when stored.
  if (block_size == 0 || block_size > std::numeric_limits<std::uint32_t>::max())
    return fail_("invalid block size " + std::to_string(block_size));
  if (version != chunk::version || flags != 0)
    return fail_("unsupported image version " + std::to_string(version) + " or flags " +
                 std::to_string(flags));
  sector_size_ = sector_size;
  block_size_ = block_size;
  const Client_IO_Base::Options& o = io_->options();
  // Images are never encrypted: an image asked to be must not be stored in clear.
  if (o.encryption_algorithm != ENCRYPT_NONE)
    return fail_("encrypted images are not supported");
  // Any in-range method other than none is written as zstd; none, or an out-of-range method,
  // stores frames uncompressed.
  codec_ = o.compression_method == COMPR_NONE || o.compression_method >= COMPR_MAX
               ? chunk::CODEC_STORED
               : chunk::CODEC_ZSTD;
  // Level 0 takes zstd's default; any other level is pulled into the range the linked zstd
  // accepts, so 100 becomes ZSTD_maxCLevel().
  level_ = o.compression_level == 0 ? ZSTD_CLEVEL_DEFAULT
                                    : std::clamp(static_cast<int>(o.compression_level),
                                                 ZSTD_minCLevel(), ZSTD_maxCLevel());
  // This is set last, so a failed check above leaves the writer uninitialised even when
  // sector_size_ and block_size_ were already assigned.
  inited_ = true;
  return true;
}

bool Image_Writer::write_superblock(const unsigned char set_uuid[16],
                                    const unsigned char parent_uuid[16],
                                    std::uint64_t user_value, const void* data,
                                    std::size_t data_len)
{
  if (io_ == nullptr)
    return false;
  if (!inited_)
    return fail_("the image writer is not initialised");
  if (superblock_written_)
    return fail_("the superblock is written already");
  // data may be null only when data_len is 0.
  if (set_uuid == nullptr || parent_uuid == nullptr || (data == nullptr && data_len != 0) ||
      data_len > chunk::max_superblock_data)
    return fail_("invalid superblock");
  chunk::Header h;
  std::memcpy(h.set_uuid, set_uuid, 16);
  std::memcpy(h.parent_uuid, parent_uuid, 16);
  h.sector_size = sector_size_;
  h.block_size = static_cast<std::uint32_t>(block_size_);
  h.codec = codec_;
  h.level = level_;
  h.user_value = user_value;
  h.data_len = static_cast<std::uint32_t>(data_len);
  unsigned char head[chunk::header_size];
  chunk::encode_header(h, data, head);
  struct iovec iov[2] = {{head, sizeof head}, {const_cast<void*>(data), data_len}};
  // With no data only the header vector goes out, so a null data pointer never reaches the io.
  if (!io_->write(iov, data_len == 0 ? 1 : 2))
    return false;
  superblock_written_ = true;
  // The data length is kept because the footer's offset counts the data that follows the header.
  superblock_data_len_ = data_len;
  return true;
}

} // namespace qorv

// Writes stored frames to the io, keeping what the footer needs.
struct Image_Block_Writer::Frame_Sink {
  Frame_Sink(Client_IO* io, const Progress_Callback& progress) : io_(io), progress_(progress) {}

  // Writes the encoded frame header and the payload in one io call, then updates the totals the
  // footer needs.
  bool put(const chunk::Frame& f, const void* payload, std::string& err)
  {
    unsigned char head[chunk::frame_header_size];
    chunk::encode_frame(f, head);
    struct iovec iov[2] = {{head, sizeof head}, {const_cast<void*>(payload), f.stored_len}};
    if (!io_->write(iov, 2)) {
      // The io's text is the cause (a full disk, the rate budget): it must outlive the encoder,
      // whose first failure is what write_blocks reports.
      err = io_->error_text();
      return false;
    }
    // The CRC chains over each frame's raw CRC in its 4-byte encoded form, in frame order, so the
    // footer's frames_crc depends on every frame and on their order.
    unsigned char c[4];
    chunk::put32(c, f.raw_crc);
    frames_crc_ = client_io::crc32c(frames_crc_, c, 4);
    ++frames_;
    raw_ += f.raw_len;
    // Counts header plus stored payload, which are the bytes that lie between the range table and
    // the footer.
    written_ += sizeof head + f.stored_len;
    // Progress hears raw (uncompressed) bytes, and only after they were written; a false answer
    // fails the encoder with this text.
    if (progress_ && !progress_(f.raw_len)) {
      err = "the write was stopped";
      return false;
    }
    return true;
  }

  Client_IO* io_;
  // Held by reference, so the callback given to write_blocks must outlive the sink; both live
  // within that one call.
  const Progress_Callback& progress_;
  std::uint64_t frames_ = 0;
  std::uint64_t raw_ = 0;
  std::uint64_t written_ = 0;  // bytes of frames
  std::uint32_t frames_crc_ = 0;
};

Image_Block_Writer::Image_Block_Writer(Client_IO* io)
  : qorv::Image_Writer(io), compress_helpers_(client_io::Frame_Encoder::default_helpers())
{
}

Image_Block_Writer::~Image_Block_Writer() = default;

void Image_Block_Writer::add_block(unsigned long long offset, unsigned long long length)
{
  blocks_.emplace_back(offset, length);
}

void Image_Block_Writer::add_blocks(const std::vector<Block>& blocks)
{
  blocks_.reserve(blocks_.size() + blocks.size());
  for (const Block& b : blocks)
    add_block(b.offset, b.length);
}

bool Image_Block_Writer::write_blocks(const Progress_Callback& progress, const Read_Callback& read)
{
  if (io_ == nullptr)
    return false;
  if (!superblock_written_)
    return fail_("the superblock is not written");
  if (!read)
    return fail_("no reader given");
  // written_ is set before any byte goes out, so a failed or stopped write cannot be run again on
  // the same writer.
  if (written_)
    return fail_("the blocks are written already");
  written_ = true;

  // The stored ranges: the blocks in the order given, empty ones left out.
  Blocks ranges;
  ranges.reserve(blocks_.size());
  std::uint64_t total = 0;
  // Empty extents are dropped; the rest keep the given order, unsorted and not checked for
  // overlap.
  for (const Block& b : blocks_) {
    if (b.length == 0)
      continue;
    // Rejects an extent whose end passes INT64_MAX, the largest offset the read callback can take;
    // written this way the test itself cannot overflow. For example, offset INT64_MAX - 10 with
    // length 11 fails.
    if (b.offset > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) -
                       b.length)
      return fail_("block [" + std::to_string(b.offset) + ", +" + std::to_string(b.length) +
                   ") lies beyond the largest disk offset");
    ranges.push_back(b);
    total += b.length;
  }
  if (ranges.size() > std::numeric_limits<std::uint32_t>::max())
    return fail_("too many blocks");

  // Table layout: a head of ranges_head_size bytes (the magic, the 32-bit count at 4 and the
  // 64-bit total at 8), one entry per range holding its offset then its length, and a CRC32C over
  // everything before it in the last 4 bytes.
  std::vector<unsigned char> table(chunk::ranges_head_size + ranges.size() * chunk::range_entry_size + 4);
  std::memcpy(table.data(), chunk::ranges_magic, 4);
  chunk::put32(&table[4], static_cast<std::uint32_t>(ranges.size()));
  chunk::put64(&table[8], total);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    unsigned char* e = &table[chunk::ranges_head_size + i * chunk::range_entry_size];
    chunk::put64(e, ranges[i].offset);
    chunk::put64(e + 8, ranges[i].length);
  }
  const std::size_t crc_at = table.size() - 4;
  chunk::put32(&table[crc_at], client_io::crc32c(0, table.data(), crc_at));
  struct iovec tv = {table.data(), table.size()};
  if (!io_->write(&tv, 1))
    return false;

  Frame_Sink sink(io_, progress);
  client_io::Frame_Encoder encoder(
      codec_, level_, compress_helpers_,
      [&sink](const chunk::Frame& f, const void* payload, std::string& e) { return sink.put(f, payload, e); });
  if (!encoder.ready())
    return fail_("out of memory for the compressor");
  std::vector<char> fbuf;
  std::string err;
  for (const Block& r : ranges) {
    std::uint64_t pos = r.offset;
    std::uint64_t left = r.length;
    std::uint32_t fill = 0;
    while (left > 0) {
      // want is what the current frame still lacks, capped by what is left of the range, so a
      // frame never spans two ranges and never exceeds frame_bytes.
      const std::uint32_t want =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk::frame_bytes - fill, left));
      void* p = nullptr;
      // The reader may give fewer bytes than asked; the rest is asked for on the next turn at the
      // advanced position.
      const ssize_t n = read(p, want, static_cast<std::int64_t>(pos));
      if (n < 0)
        return fail_("failed to read " + std::to_string(want) + " bytes at offset " +
                     std::to_string(pos) + " of the disk");
      if (n == 0)
        return fail_("the disk gave no bytes at offset " + std::to_string(pos));
      if (static_cast<std::uint64_t>(n) > want || p == nullptr)
        return fail_("the disk reader answered more bytes than asked at offset " +
                     std::to_string(pos));
      const std::uint32_t got = static_cast<std::uint32_t>(n);
      const bool range_done = got == left;
      // No copy is made only when nothing is buffered and the reader gave all that was asked, and
      // that amount is a whole frame or ends the range; any short read goes through fbuf.
      if (fill == 0 && got == want && (got == chunk::frame_bytes || range_done)) {
        // A whole frame in the reader's buffer: no copy here.
        if (!encoder.put(static_cast<const char*>(p), got, pos, err))
          return err.empty() ? false : fail_(err);
      } else {
        if (fbuf.empty())
          fbuf.resize(chunk::frame_bytes);
        std::memcpy(fbuf.data() + fill, p, got);
        fill += got;
        if (fill == chunk::frame_bytes || range_done) {
          // The offset is the frame's first disk byte. For example, reads of 300 and then 200
          // bytes from pos 1000 end with pos 1300, got 200 and fill 500, giving 1300 + 200 - 500 =
          // 1000.
          if (!encoder.put(fbuf.data(), fill, pos + got - fill, err))
            return err.empty() ? false : fail_(err);
          // fill is reset after each flush, including at a range's end, so the next range starts a
          // fresh frame.
          fill = 0;
        }
      }
      pos += got;
      left -= got;
    }
  }
  // The footer takes the sink's totals, so they are read only after finish. An empty err returns
  // false without overwriting the io's error text.
  if (!encoder.finish(err))
    return err.empty() ? false : fail_(err);

  chunk::Footer f;
  f.frame_count = sink.frames_;
  f.raw_bytes = sink.raw_;
  f.frames_crc = sink.frames_crc_;
  f.range_count = static_cast<std::uint32_t>(ranges.size());
  // footer_offset is the footer's byte position: header, superblock data, range table, frames.
  // With header_size H, 100 data bytes, one range and frames totalling W, it is H + 100 +
  // (ranges_head_size + range_entry_size + 4) + W.
  f.footer_offset = chunk::header_size + superblock_data_len_ + table.size() + sink.written_;
  unsigned char foot[chunk::footer_size];
  chunk::encode_footer(f, foot);
  struct iovec fv = {foot, sizeof foot};
  if (!io_->write(&fv, 1))
    return false;
  // Sealing comes only after the footer is written, so a failure at any earlier step leaves the io
  // unsealed.
  io_->seal();
  return true;
}
