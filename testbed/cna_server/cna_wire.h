#pragma once
// The disk transfer protocol as the server sees it: an 18-byte header (magic, version,
// operation, sequence, payload length, crc value), then the payload; every integer
// little-endian. Written from the protocol's tables, independently of the plug-in's client.
#include <cstddef>
#include <cstdint>

namespace testbed::cna {

constexpr size_t kHeaderSize = 18;
constexpr uint16_t kMagic = 0x3535;

enum Operation : uint16_t {
  kOpOpen = 1,
  kOpClose = 2,
  kOpRead = 3,
  kOpWrite = 4,
  kOpWriteZero = 5,
};

enum Result : uint16_t {
  kSuccess = 0,
  kOperationError = 1,
  kFileNotExist = 2,
  kTokenError = 3,
  kOpenFlagError = 4,
  kHandleNotExist = 5,
  kOffsetOutOfBoundary = 6,
  kReadOutOfBoundary = 7,
  kReadFailed = 8,
  kWriteOutOfBoundary = 9,
  kWriteFailed = 10,
};

// Request payload sizes and fields.
constexpr uint32_t kOpenPayload = 386;   // file char[256], token char[128], flag u16
constexpr size_t kFileField = 256;
constexpr size_t kTokenField = 128;
constexpr uint32_t kClosePayload = 4;    // handle u32
constexpr uint32_t kRangePayload = 16;   // handle u32, offset u64, count u32
// Largest request payload the server accepts; anything longer breaks the stream.
constexpr uint32_t kMaxPayload = 4096;

// Response payload sizes.
constexpr uint32_t kOpenReplyPayload = 6;  // result u16, handle u32
constexpr uint32_t kReadReplyPayload = 6;  // result u16, count u32
constexpr uint32_t kPlainReplyPayload = 2; // result u16

inline uint16_t load16(const unsigned char* p)
{
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t load32(const unsigned char* p)
{
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t load64(const unsigned char* p)
{
  return static_cast<uint64_t>(load32(p)) | (static_cast<uint64_t>(load32(p + 4)) << 32);
}

inline void store16(unsigned char* p, uint16_t v)
{
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline void store32(unsigned char* p, uint32_t v)
{
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

struct Header {
  uint16_t magic = 0;
  uint16_t version = 0;
  uint16_t operation = 0;
  uint32_t sequence = 0;
  uint32_t data_length = 0;
  uint32_t crc = 0;
};

inline Header parse_header(const unsigned char* p)
{
  Header h;
  h.magic = load16(p);
  h.version = load16(p + 2);
  h.operation = load16(p + 4);
  h.sequence = load32(p + 6);
  h.data_length = load32(p + 10);
  h.crc = load32(p + 14);
  return h;
}

inline void write_header(unsigned char* p, const Header& h)
{
  store16(p, h.magic);
  store16(p + 2, h.version);
  store16(p + 4, h.operation);
  store32(p + 6, h.sequence);
  store32(p + 10, h.data_length);
  store32(p + 14, h.crc);
}

} // namespace testbed::cna
