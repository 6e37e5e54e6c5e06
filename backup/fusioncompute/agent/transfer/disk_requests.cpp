/*
 * Builds the four disk request messages. Transfer_Request writes each kind's fixed header values,
 * then each constructor fills its payload fields at fixed byte offsets of data_buff_,
 * little-endian. Open writes the file name, the token and the flag, and close writes the handle.
 * Read and write share Disk_Handle_Req, which lays out handle, offset and count.
 */
#include "backup/fusioncompute/agent/transfer/disk_requests.h"

#include "backup/fusioncompute/agent/transfer/socket_codes.h"
#include "backup/qorv/endian.h"
#include "platform/security/secure_memset.h"

#include <cstring>

namespace fusioncompute {
namespace {

constexpr uint32_t OPEN_DATA_LENGTH = 386;
constexpr uint32_t CLOSE_DATA_LENGTH = 4;
constexpr uint32_t RANGE_DATA_LENGTH = 16;
constexpr uint32_t OPEN_CRC = 0x42FD704B;
constexpr uint32_t CLOSE_CRC = 0x3920E86F;
constexpr uint32_t READ_CRC = 0x288AD677;
constexpr uint32_t WRITE_CRC = 0x2A57F252;
constexpr size_t OPEN_FLAG_OFFSET = 384;

// Copies at most size bytes of text and zeros the rest of the field. For example, "disk" into 256
// bytes gives 4 bytes then 252 zeros, while a text of 256 bytes or more fills the field with no
// terminator.
void copy_field(unsigned char* field, size_t size, const char* text)
{
  if (text == nullptr)
    return;
  size_t const n = strnlen(text, size);
  std::memcpy(field, text, n);
  std::memset(field + n, 0, size - n);
}

} // namespace

Open_Disk_Req::Open_Disk_Req(const char* file, const char* t, bool read)
  : Transfer_Request(OP_OPEN_DISK, 0, OPEN_DATA_LENGTH, OPEN_CRC)
{
  snap_file(file);
  token(t);
  // The flag sits at payload byte 384, right after the 256-byte file field and the 128-byte token
  // field, and fills the last two of the 386 payload bytes.
  set_uint16_le(read ? 0 : 1, data_buff_ + OPEN_FLAG_OFFSET);
}

Open_Disk_Req::~Open_Disk_Req()
{
  // The whole buffer is wiped, header included, because the token lies in payload bytes 256 to
  // 383.
  secure_memset(buff_, 0, sizeof buff_);
}

void Open_Disk_Req::snap_file(const char* file)
{
  copy_field(data_buff_, FILE_LENGTH, file);
}

void Open_Disk_Req::token(const char* t)
{
  copy_field(data_buff_ + FILE_LENGTH, TOKEN_LENGTH, t);
}

Close_Disk_Req::Close_Disk_Req(uint32_t handle)
  : Transfer_Request(OP_CLOSE_DISK, 1, CLOSE_DATA_LENGTH, CLOSE_CRC)
{
  disk_handle(handle);
}

Close_Disk_Req::~Close_Disk_Req() = default;

void Close_Disk_Req::disk_handle(uint32_t handle)
{
  set_uint32_le(handle, data_buff_);
}

Disk_Handle_Req::Disk_Handle_Req(uint32_t handle, uint64_t off, uint32_t len, uint16_t op,
                                 uint32_t seq, uint32_t data_len, uint32_t crc)
  : Transfer_Request(op, seq, data_len, crc)
{
  disk_handle(handle);
  offset(off);
  bytes(len);
}

Disk_Handle_Req::~Disk_Handle_Req() = default;

void Disk_Handle_Req::disk_handle(uint32_t handle)
{
  set_uint32_le(handle, data_buff_);
}

void Disk_Handle_Req::offset(uint64_t off)
{
  // The offset follows the 4-byte handle, and the count at byte 12 follows the 8-byte offset, so
  // the payload ends at 16, RANGE_DATA_LENGTH.
  set_uint64_le(off, data_buff_ + 4);
}

void Disk_Handle_Req::bytes(uint32_t len)
{
  set_uint32_le(len, data_buff_ + 12);
}

Read_Disk_Req::Read_Disk_Req(uint32_t handle, uint64_t off, uint32_t len)
  : Disk_Handle_Req(handle, off, len, OP_READ_DISK, 1, RANGE_DATA_LENGTH, READ_CRC)
{
}

Read_Disk_Req::~Read_Disk_Req() = default;

Write_Disk_Req::Write_Disk_Req(uint32_t handle, uint64_t off, uint32_t len)
  : Disk_Handle_Req(handle, off, len, OP_WRITE_DISK, 1, RANGE_DATA_LENGTH, WRITE_CRC)
{
}

Write_Disk_Req::~Write_Disk_Req() = default;

} // namespace fusioncompute
