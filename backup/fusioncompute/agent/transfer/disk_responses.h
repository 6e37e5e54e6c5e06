#pragma once
// The four responses of the CNA disk transfer protocol; each payload starts with the u16
// result (a Socket_Result):
//
//   kind   payload                          payload length  bytes received
//   open   result | handle u32 at 2         6               24
//   close  result                           2               20
//   read   result | byte count u32 at 2     6               24, then count data bytes on success
//   write  result                           2               20
#include "backup/fusioncompute/agent/transfer/transfer_sock_body.h"

#include <cstdint>

namespace fusioncompute {

class Open_Disk_Resp : public Transfer_Response {
public:
  Open_Disk_Resp();
  ~Open_Disk_Resp() override;
  uint32_t disk_handle() const;
};

class Close_Disk_Resp : public Transfer_Response {
public:
  Close_Disk_Resp();
  ~Close_Disk_Resp() override;
};

class Read_Disk_Resp : public Transfer_Response {
public:
  Read_Disk_Resp();
  ~Read_Disk_Resp() override;
  uint32_t bytes() const;
};

class Write_Disk_Resp : public Transfer_Response {
public:
  Write_Disk_Resp();
  ~Write_Disk_Resp() override;
};

} // namespace fusioncompute
