#pragma once
// What every per-VM servant request carries, backup or restore: the job's identifiers, the
// backup server's address and access key, the VRM account, the client IO options and the
// retry, time-out, resource and parallelism settings. It crosses to the servant as one JSON
// object (operator>> writes it, operator<< reads it back).
#include "backup/fusioncompute/agent/common/vm_param_records.h"
#include "backup/fusioncompute/agent/common/vrm_info.h"
#include "platform/client_io/client_io_base.h"
#include "platform/json/json_spirit_value.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace fusioncompute {

class VM_Base_Param {
public:
  VM_Base_Param() = default;
  virtual ~VM_Base_Param() = default;
  VM_Base_Param(const VM_Base_Param&) = default;
  VM_Base_Param& operator=(const VM_Base_Param&) = default;
  VM_Base_Param(VM_Base_Param&&) = default;
  VM_Base_Param& operator=(VM_Base_Param&&) = default;

  // Every key required: "def_id", "host_id", "activity_id", "resource_uuid",
  // "target_device_id", "access_key", "backupd_host", "backupd_port", "backupd_ssl",
  // "max_seconds_retry", "owner_host", "trans_mode_" and the objects "retry", "sock_timeout",
  // "resource", "parallelism", "vrm_info", "client_io_opts". false after logging.
  bool operator<<(const json_spirit::Object& obj);
  // Writes all of them; the access key and the VRM password as secure strings, so that a dump
  // for the log masks them.
  void operator>>(json_spirit::Object& obj) const;

  std::string def_id_;
  std::string host_id_;
  std::string activity_id_;
  std::string resource_uuid_;
  std::string target_device_id_;
  std::string access_key_;
  std::string backupd_host_;
  std::uint16_t backupd_port_ = 0;
  bool backupd_ssl_ = false;
  std::size_t max_seconds_retry_ = 3;
  std::string owner_host_;
  std::string trans_mode_;  // "lan", "lanssl" or "san"; key "trans_mode_"
  Retry_Param retry_;
  SOCK_Timeout_Param sock_timeout_;
  Resource_Param resource_;
  Parallelism_Param parallelism_;
  Vrm_Info vrm_info_;
  Client_IO_Base::Options io_opts_;
};

} // namespace fusioncompute
