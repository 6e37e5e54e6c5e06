/*
 * Computes CRC-32C with the SSE4.2 crc32 instruction on x86-64 when the CPU has it, and with a
 * slicing-by-8 table method otherwise. crc32c inverts the register on entry and on exit, so
 * passing a result back as crc continues the same checksum. On the instruction path, buffers of at
 * least three 8 KiB stretches are checksummed as three streams at once and then joined with shift
 * tables, which are themselves built from the serial instruction path. Every table is built once,
 * in a function static, on first use.
 */
#include "platform/client_io/crc32c.h"

#include <cstring>

namespace client_io {
namespace {

constexpr std::uint32_t poly = 0x82F63B78u;  // reflected Castagnoli polynomial

// t[0][i] is the register after byte i alone, and t[s][i] is that register after s further zero
// bytes, so byte j of an 8-byte word, which has 7-j bytes after it, is looked up in t[7-j].
struct Tables {
  std::uint32_t t[8][256];
  Tables()
  {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s)
        t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
};

const Tables& tables()
{
  static const Tables t;
  return t;
}

std::uint32_t crc_soft(std::uint32_t c, const unsigned char* p, std::size_t n)
{
  const Tables& tb = tables();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);  // the file format is little-endian, as is every host we build for
    // The register is XORed into the word's low four bytes, which are its first four bytes in
    // memory order.
    w ^= c;
    c = tb.t[7][w & 0xff] ^ tb.t[6][(w >> 8) & 0xff] ^ tb.t[5][(w >> 16) & 0xff] ^
        tb.t[4][(w >> 24) & 0xff] ^ tb.t[3][(w >> 32) & 0xff] ^ tb.t[2][(w >> 40) & 0xff] ^
        tb.t[1][(w >> 48) & 0xff] ^ tb.t[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0)
    c = tb.t[0][(c ^ *p++) & 0xff] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc_hw_serial(std::uint32_t c,
                                                                const unsigned char* p,
                                                                std::size_t n)
{
  std::uint64_t c64 = c;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    c64 = __builtin_ia32_crc32di(c64, w);
    p += 8;
    n -= 8;
  }
  std::uint32_t c32 = static_cast<std::uint32_t>(c64);
  while (n-- > 0)
    c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}

// The crc32 instruction takes three cycles but starts one per cycle: three streams over three
// stretches of a long buffer run at once, then the registers are joined by shifting the
// earlier ones over the bytes that follow them (a linear map, kept as byte tables).
constexpr std::size_t stretch = 8192;

struct Shift_Tables {
  std::uint32_t t[4][256];
  Shift_Tables()
  {
    static const unsigned char zeros[stretch] = {};
    std::uint32_t basis[32];
    // A CRC over zeros is linear in its starting register, so basis[b] is the shift of bit b over
    // 8192 bytes, and any shift is the XOR of the basis entries of its set bits.
    for (int b = 0; b < 32; ++b)
      basis[b] = crc_hw_serial(1u << b, zeros, stretch);
    for (int k = 0; k < 4; ++k)
      for (int v = 0; v < 256; ++v) {
        std::uint32_t x = 0;
        for (int bit = 0; bit < 8; ++bit)
          if (v & (1 << bit))
            x ^= basis[8 * k + bit];
        t[k][v] = x;
      }
  }
  std::uint32_t shift(std::uint32_t c) const
  {
    return t[0][c & 0xff] ^ t[1][(c >> 8) & 0xff] ^ t[2][(c >> 16) & 0xff] ^ t[3][c >> 24];
  }
};

__attribute__((target("sse4.2"))) std::uint32_t crc_hw(std::uint32_t c, const unsigned char* p,
                                                         std::size_t n)
{
  if (n >= 3 * stretch) {
    static const Shift_Tables shift;
    while (n >= 3 * stretch) {
      // c1 and c2 start from 0, so each holds only its own stretch's part; c0 is shifted over
      // stretch 1, c1 is added, and that sum is shifted over stretch 2 before c2 is added.
      std::uint64_t c0 = c, c1 = 0, c2 = 0;
      for (std::size_t i = 0; i < stretch; i += 8) {
        std::uint64_t w0, w1, w2;
        std::memcpy(&w0, p + i, 8);
        std::memcpy(&w1, p + stretch + i, 8);
        std::memcpy(&w2, p + 2 * stretch + i, 8);
        c0 = __builtin_ia32_crc32di(c0, w0);
        c1 = __builtin_ia32_crc32di(c1, w1);
        c2 = __builtin_ia32_crc32di(c2, w2);
      }
      c = shift.shift(shift.shift(static_cast<std::uint32_t>(c0)) ^ static_cast<std::uint32_t>(c1)) ^
          static_cast<std::uint32_t>(c2);
      p += 3 * stretch;
      n -= 3 * stretch;
    }
  }
  return crc_hw_serial(c, p, n);
}

bool have_hw()
{
  static const bool hw = __builtin_cpu_supports("sse4.2");
  return hw;
}
#endif

} // namespace

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t n)
{
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::uint32_t c = ~crc;
#if defined(__x86_64__)
  if (have_hw())
    return ~crc_hw(c, p, n);
#endif
  return ~crc_soft(c, p, n);
}

std::uint32_t crc32c_portable(std::uint32_t crc, const void* data, std::size_t n)
{
  return ~crc_soft(~crc, static_cast<const unsigned char*>(data), n);
}

} // namespace client_io
