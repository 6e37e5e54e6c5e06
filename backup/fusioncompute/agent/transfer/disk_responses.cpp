/*
 * Each response constructor hands its kind's payload length to Transfer_Response, which sizes the
 * receive from it. The handle and the byte count are read as a u32 at payload byte 2, right after
 * the u16 result.
 */
#include "backup/fusioncompute/agent/transfer/disk_responses.h"

#include "backup/qorv/endian.h"

namespace fusioncompute {

Open_Disk_Resp::Open_Disk_Resp() : Transfer_Response(6) {}
Open_Disk_Resp::~Open_Disk_Resp() = default;

uint32_t Open_Disk_Resp::disk_handle() const
{
  return get_uint32_le(data_buff_ + 2);
}

Close_Disk_Resp::Close_Disk_Resp() : Transfer_Response(2) {}
Close_Disk_Resp::~Close_Disk_Resp() = default;

Read_Disk_Resp::Read_Disk_Resp() : Transfer_Response(6) {}
Read_Disk_Resp::~Read_Disk_Resp() = default;

uint32_t Read_Disk_Resp::bytes() const
{
  return get_uint32_le(data_buff_ + 2);
}

Write_Disk_Resp::Write_Disk_Resp() : Transfer_Response(2) {}
Write_Disk_Resp::~Write_Disk_Resp() = default;

} // namespace fusioncompute
