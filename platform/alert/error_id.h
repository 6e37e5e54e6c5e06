#pragma once
// A 64-bit error identifier as the backup server files alerts: the error level in the top four
// bits, then the module's number, flags and, in the low 20 bits, the code within the module.
//
//   bits 63-60 level   bits 59-36 product   bits 35-28 module   bits 27-20 flags   bits 19-0 code
#include <cstdint>

class Error_ID {
public:
  explicit Error_ID(std::uint64_t id) : id_(id) {}

  std::uint64_t id() const { return id_; }
  int level() const { return static_cast<int>(id_ >> 60); }
  std::uint32_t product() const { return static_cast<std::uint32_t>((id_ >> 36) & 0xffffffu); }
  int module() const { return static_cast<int>((id_ >> 28) & 0xffu); }
  int flags() const { return static_cast<int>((id_ >> 20) & 0xffu); }
  int code() const { return static_cast<int>(id_ & 0xfffffu); }

private:
  std::uint64_t id_;
};
