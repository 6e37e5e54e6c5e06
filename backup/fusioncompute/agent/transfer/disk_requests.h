#pragma once
// The four requests of the CNA disk transfer protocol. Every header field is fixed per kind
// (the sequence and crc values are constants the service expects, not computed):
//
//   kind   operation sequence data_length crc_value   payload
//   open   1         0        386         0x42FD704B  file char[256] | token char[128] | flag u16
//   close  2         1        4           0x3920E86F  handle u32
//   read   3         1        16          0x288AD677  handle u32 | offset u64 | count u32
//   write  4         1        16          0x2A57F252  as read; count raw data bytes follow
#include "backup/fusioncompute/agent/transfer/transfer_sock_body.h"

#include <cstdint>

namespace fusioncompute {

class Open_Disk_Req : public Transfer_Request {
public:
  static constexpr size_t FILE_LENGTH = 256;
  static constexpr size_t TOKEN_LENGTH = 128;

  // read: open flag 0 (read), else 1 (write).
  Open_Disk_Req(const char* file, const char* t, bool read);
  // Wipes the message: it carries the token.
  ~Open_Disk_Req() override;

  // Bounded copies: a text that fills the field is cut and left without its terminating zero.
  // A null pointer leaves the field as it is.
  void snap_file(const char* file);
  void token(const char* t);
};

class Close_Disk_Req : public Transfer_Request {
public:
  explicit Close_Disk_Req(uint32_t handle);
  ~Close_Disk_Req() override;
  void disk_handle(uint32_t handle);
};

class Disk_Handle_Req : public Transfer_Request {
public:
  Disk_Handle_Req(uint32_t handle, uint64_t off, uint32_t len, uint16_t op, uint32_t seq,
                  uint32_t data_len, uint32_t crc);
  ~Disk_Handle_Req() override;
  void disk_handle(uint32_t handle);
  void offset(uint64_t off);
  void bytes(uint32_t len);
};

class Read_Disk_Req : public Disk_Handle_Req {
public:
  Read_Disk_Req(uint32_t handle, uint64_t off, uint32_t len);
  ~Read_Disk_Req() override;
};

class Write_Disk_Req : public Disk_Handle_Req {
public:
  Write_Disk_Req(uint32_t handle, uint64_t off, uint32_t len);
  ~Write_Disk_Req() override;
};

} // namespace fusioncompute
