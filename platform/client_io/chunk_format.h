#pragma once
// Layout of a chunk image (docs/storage.md draws it). All numbers little-endian.
//
//   header   128 bytes + superblock data   magic "ORBCHIMG", version, uuids, block size, codec
//   ranges   16 + 16 x count + 4 bytes     magic "RNGT", the stored extents in writing order
//   frames   32-byte header + data each    magic "FRAM", disk offset, raw and stored length,
//                                          codec, CRC-32C of the raw bytes and of the header
//   footer   64 bytes                      magic "ORBCHEND", counts, its own offset, the
//                                          CRC-32C over the frames' CRCs
//
// Every record carries its own CRC-32C, so a flipped bit anywhere is found before any byte it
// touches is handed on; the footer, written last, makes a truncated or unfinished image fail.
#include <cstddef>
#include <cstdint>
#include <string>

namespace client_io {
namespace chunk {

constexpr char header_magic[8] = {'O', 'R', 'B', 'C', 'H', 'I', 'M', 'G'};
constexpr char footer_magic[8] = {'O', 'R', 'B', 'C', 'H', 'E', 'N', 'D'};
constexpr char ranges_magic[4] = {'R', 'N', 'G', 'T'};
constexpr char frame_magic[4] = {'F', 'R', 'A', 'M'};

constexpr std::uint16_t version = 1;
constexpr std::size_t header_size = 128;
constexpr std::size_t ranges_head_size = 16;
constexpr std::size_t range_entry_size = 16;
constexpr std::size_t frame_header_size = 32;
constexpr std::size_t footer_size = 64;

// Raw bytes per frame the writer aims at, and the most a reader accepts.
constexpr std::uint32_t frame_bytes = 1u << 20;
constexpr std::uint32_t max_frame_bytes = 16u << 20;
// Most superblock data a header may carry.
constexpr std::uint32_t max_superblock_data = 1u << 20;

enum Codec : std::uint8_t { CODEC_STORED = 0, CODEC_ZSTD = 1 };

struct Header {
  unsigned char set_uuid[16] = {};
  unsigned char parent_uuid[16] = {};
  std::uint32_t sector_size = 0;
  std::uint32_t block_size = 0;
  std::uint8_t codec = CODEC_STORED;
  std::int32_t level = 0;
  std::uint64_t user_value = 0;
  std::uint32_t data_len = 0;  // superblock data that follows the header
};

struct Frame {
  std::uint8_t codec = CODEC_STORED;
  std::uint64_t offset = 0;  // on the disk
  std::uint32_t raw_len = 0;
  std::uint32_t stored_len = 0;
  std::uint32_t raw_crc = 0;
};

struct Footer {
  std::uint64_t frame_count = 0;
  std::uint64_t raw_bytes = 0;
  std::uint64_t footer_offset = 0;
  std::uint32_t frames_crc = 0;
  std::uint32_t range_count = 0;
};

inline void put16(unsigned char* p, std::uint16_t v)
{
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put32(unsigned char* p, std::uint32_t v)
{
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put64(unsigned char* p, std::uint64_t v)
{
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline std::uint16_t get16(const unsigned char* p)
{
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get32(const unsigned char* p)
{
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}
inline std::uint64_t get64(const unsigned char* p)
{
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

// Encoders fill exactly the record's size; data is the superblock data (data_len bytes).
void encode_header(const Header& h, const void* data, unsigned char out[header_size]);
void encode_frame(const Frame& f, unsigned char out[frame_header_size]);
void encode_footer(const Footer& f, unsigned char out[footer_size]);

// Decoders check magic, version and CRC; on failure they say why in *why.
bool decode_header(const unsigned char in[header_size], Header& h, std::string* why);
// The header CRC also covers the superblock data, read after the fixed part.
bool check_header_crc(const unsigned char in[header_size], const void* data, std::size_t len);
bool decode_frame(const unsigned char in[frame_header_size], Frame& f, std::string* why);
bool decode_footer(const unsigned char in[footer_size], Footer& f, std::string* why);

} // namespace chunk
} // namespace client_io
