#pragma once
// CRC-32C (Castagnoli), the checksum of every record of a chunk image. Uses the CPU's crc32
// instruction when it has one.
#include <cstddef>
#include <cstdint>

namespace client_io {

// Extends crc (0 to start) over n bytes.
std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t n);
// The same without the instruction (the fallback, exposed so that tests cover it).
std::uint32_t crc32c_portable(std::uint32_t crc, const void* data, std::size_t n);

} // namespace client_io
