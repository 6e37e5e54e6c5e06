#pragma once
// The small records inside a VM parameter set; each loads with every key required and dumps
// every key. Integers that do not fit their field are refused, never narrowed.
#include "platform/json/json_spirit_value.h"

#include <cstddef>
#include <cstdint>

namespace fusioncompute {

// Retries of the CNA socket client and of failed disk and chunk tasks; VRM task waits.
struct Retry_Param {
  std::uint32_t slot_time = 60;             // "slot_time", seconds
  std::uint32_t max_retries = 3;            // "max_retries"
  std::uint32_t max_internal = 3;           // "max_internal"
  std::uint32_t max_waiting_timeout = 600;  // "max_waiting_timeout", seconds

  bool operator<<(const json_spirit::Object& obj);
  void operator>>(json_spirit::Object& obj) const;
};

// Time-outs of the CNA socket, seconds.
struct SOCK_Timeout_Param {
  std::int32_t connect_timeout = 10;
  std::int32_t send_timeout = 10;
  std::int32_t recv_timeout = 10;

  bool operator<<(const json_spirit::Object& obj);
  void operator>>(json_spirit::Object& obj) const;
};

// Keeping a VRM backup resource alive, seconds.
struct Resource_Param {
  std::int32_t update_interval = 60;  // renew once the remaining lifetime is no longer above it
  std::int32_t delay = 600;           // extension of each renewal

  bool operator<<(const json_spirit::Object& obj);
  void operator>>(json_spirit::Object& obj) const;
};

struct Parallelism_Param {
  std::int32_t disks_per_vm = 2;
  std::int32_t workers_per_disk = 2;
  std::int32_t vms_per_host = 2;
  std::size_t disk_shard_size = 2147483648u;  // bytes; carried along, not acted on

  bool operator<<(const json_spirit::Object& obj);
  void operator>>(json_spirit::Object& obj) const;
};

} // namespace fusioncompute
