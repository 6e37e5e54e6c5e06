/*
 * Encodes and decodes the fixed records of a chunk image as little-endian bytes at fixed offsets,
 * each record ending in a CRC-32C of everything before it. The decoders check magic and sizes,
 * fill a struct and report why they failed through an optional string. The header's CRC is checked
 * separately by check_header_crc, because it also covers the superblock data that follows the
 * header.
 */
#include "platform/client_io/chunk_format.h"

#include "platform/client_io/crc32c.h"

#include <cstring>

namespace client_io {
namespace chunk {
namespace {

// The CRC sits in the last 4 bytes of each record: at 124, 28 and 60.
constexpr std::size_t header_crc_at = header_size - 4;
constexpr std::size_t frame_crc_at = frame_header_size - 4;
constexpr std::size_t footer_crc_at = footer_size - 4;

// Chains the superblock data onto the CRC of the fixed part; with len 0, only the fixed part
// counts.
std::uint32_t header_crc(const unsigned char* in, const void* data, std::size_t len)
{
  std::uint32_t c = crc32c(0, in, header_crc_at);
  return len == 0 ? c : crc32c(c, data, len);
}

void say(std::string* why, const char* text)
{
  if (why != nullptr)
    *why = text;
}

} // namespace

void encode_header(const Header& h, const void* data, unsigned char out[header_size])
{
  // Zeroing first keeps the unused bytes (57 to 59 and 76 to 123) fixed, so the CRC does not
  // depend on whatever the buffer held.
  std::memset(out, 0, header_size);
  std::memcpy(out, header_magic, 8);
  put16(out + 8, version);
  put16(out + 10, static_cast<std::uint16_t>(header_size));
  put32(out + 12, 0);
  std::memcpy(out + 16, h.set_uuid, 16);
  std::memcpy(out + 32, h.parent_uuid, 16);
  put32(out + 48, h.sector_size);
  put32(out + 52, h.block_size);
  out[56] = h.codec;
  put32(out + 60, static_cast<std::uint32_t>(h.level));
  put64(out + 64, h.user_value);
  put32(out + 72, h.data_len);
  put32(out + header_crc_at, header_crc(out, data, h.data_len));
}

bool decode_header(const unsigned char in[header_size], Header& h, std::string* why)
{
  if (std::memcmp(in, header_magic, 8) != 0) {
    say(why, "not a chunk image (bad magic)");
    return false;
  }
  if (get16(in + 8) != version) {
    say(why, "unsupported chunk image version");
    return false;
  }
  if (get16(in + 10) != header_size) {
    say(why, "damaged header (bad size)");
    return false;
  }
  std::memcpy(h.set_uuid, in + 16, 16);
  std::memcpy(h.parent_uuid, in + 32, 16);
  h.sector_size = get32(in + 48);
  h.block_size = get32(in + 52);
  h.codec = in[56];
  h.level = static_cast<std::int32_t>(get32(in + 60));
  h.user_value = get64(in + 64);
  h.data_len = get32(in + 72);
  // Bounds how much superblock data a caller reads after the header. The CRC is not checked here.
  if (h.data_len > max_superblock_data) {
    say(why, "damaged header (superblock data too long)");
    return false;
  }
  return true;
}

bool check_header_crc(const unsigned char in[header_size], const void* data, std::size_t len)
{
  return header_crc(in, data, len) == get32(in + header_crc_at);
}

void encode_frame(const Frame& f, unsigned char out[frame_header_size])
{
  std::memcpy(out, frame_magic, 4);
  out[4] = f.codec;
  out[5] = out[6] = out[7] = 0;
  put64(out + 8, f.offset);
  put32(out + 16, f.raw_len);
  put32(out + 20, f.stored_len);
  put32(out + 24, f.raw_crc);
  put32(out + frame_crc_at, crc32c(0, out, frame_crc_at));
}

bool decode_frame(const unsigned char in[frame_header_size], Frame& f, std::string* why)
{
  // Magic and CRC are checked together and share one message.
  if (std::memcmp(in, frame_magic, 4) != 0 || crc32c(0, in, frame_crc_at) != get32(in + frame_crc_at)) {
    say(why, "damaged frame header");
    return false;
  }
  f.codec = in[4];
  f.offset = get64(in + 8);
  f.raw_len = get32(in + 16);
  f.stored_len = get32(in + 20);
  f.raw_crc = get32(in + 24);
  // A stored frame must keep its raw length. The stored ceiling is 16 MiB + 128 KiB + 4096 bytes,
  // which leaves room for compressed data larger than the raw data. The raw CRC is only copied
  // here, not checked.
  if (f.raw_len == 0 || f.raw_len > max_frame_bytes ||
      (f.codec == CODEC_STORED && f.stored_len != f.raw_len) ||
      (f.codec != CODEC_STORED && f.codec != CODEC_ZSTD) || f.stored_len == 0 ||
      f.stored_len > max_frame_bytes + (max_frame_bytes >> 7) + 4096) {
    say(why, "damaged frame header (bad lengths or codec)");
    return false;
  }
  return true;
}

void encode_footer(const Footer& f, unsigned char out[footer_size])
{
  // Bytes 40 to 59 stay zero.
  std::memset(out, 0, footer_size);
  std::memcpy(out, footer_magic, 8);
  put64(out + 8, f.frame_count);
  put64(out + 16, f.raw_bytes);
  put64(out + 24, f.footer_offset);
  put32(out + 32, f.frames_crc);
  put32(out + 36, f.range_count);
  put32(out + footer_crc_at, crc32c(0, out, footer_crc_at));
}

bool decode_footer(const unsigned char in[footer_size], Footer& f, std::string* why)
{
  // Checked before the CRC so that a missing footer gets its own message. The decoded counts and
  // offset are not checked against anything here.
  if (std::memcmp(in, footer_magic, 8) != 0) {
    say(why, "no footer: the image is truncated or was never finished");
    return false;
  }
  if (crc32c(0, in, footer_crc_at) != get32(in + footer_crc_at)) {
    say(why, "damaged footer");
    return false;
  }
  f.frame_count = get64(in + 8);
  f.raw_bytes = get64(in + 16);
  f.footer_offset = get64(in + 24);
  f.frames_crc = get32(in + 32);
  f.range_count = get32(in + 36);
  return true;
}

} // namespace chunk
} // namespace client_io
