#pragma once
// Little-endian reads and writes of 16-, 32- and 64-bit values in byte buffers, byte by byte, so
// they work at any alignment and on any host byte order.
#include <ace/Basic_Types.h>

inline ACE_UINT16 get_uint16_le(const unsigned char* p)
{
  return static_cast<ACE_UINT16>(p[0] | (p[1] << 8));
}

inline ACE_UINT32 get_uint32_le(const unsigned char* p)
{
  return static_cast<ACE_UINT32>(p[0]) | (static_cast<ACE_UINT32>(p[1]) << 8) |
         (static_cast<ACE_UINT32>(p[2]) << 16) | (static_cast<ACE_UINT32>(p[3]) << 24);
}

inline ACE_UINT64 get_uint64_le(const unsigned char* p)
{
  return static_cast<ACE_UINT64>(get_uint32_le(p)) |
         (static_cast<ACE_UINT64>(get_uint32_le(p + 4)) << 32);
}

inline void set_uint16_le(ACE_UINT16 v, unsigned char* p)
{
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline void set_uint32_le(ACE_UINT32 v, unsigned char* p)
{
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void set_uint64_le(ACE_UINT64 v, unsigned char* p)
{
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}
