#pragma once
// Operation and result codes of the CNA disk transfer protocol.
#include <cstdint>

namespace fusioncompute {

enum Socket_Operation : uint16_t {
  OP_OPEN_DISK = 1,
  OP_CLOSE_DISK = 2,
  OP_READ_DISK = 3,
  OP_WRITE_DISK = 4,
  OP_WRITE_DISK_ZERO = 5,  // part of the protocol; never sent by the agent
};

enum Socket_Result : uint16_t {
  RES_SUCCESS = 0,
  RES_OPERATION_ERROR = 1,
  RES_FILE_NOT_EXIST = 2,
  RES_TOKEN_ERROR = 3,
  RES_FILE_OPEN_FLAG_ERROR = 4,
  RES_FILE_HANDLE_NOT_EXIST = 5,
  RES_OFFSET_OUT_OF_BOUNDARY = 6,
  RES_READ_OUT_OF_BOUNDARY = 7,
  RES_READ_FAILED = 8,
  RES_WRITE_OUT_OF_BOUNDARY = 9,
  RES_WRITE_FAILED = 10,
};

} // namespace fusioncompute
