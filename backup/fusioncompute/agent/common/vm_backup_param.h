#pragma once
// The parameter set of backing up one VM.
#include "backup/fusioncompute/agent/common/vm_base_param.h"
#include "platform/job/job_types.h"

#include <cstdint>
#include <string>

namespace fusioncompute {

class VM_Backup_Param : public VM_Base_Param {
public:
  // The identity under which the backup set is committed (object "catalog").
  struct Catalog {
    std::string name;              // the job definition's name
    std::string host_uuid;         // the agent host
    std::string agent;             // the job definition's agent
    std::string instance_version;  // the VRM version
    std::string pool_uuid;         // the storage pool of the job's target

    bool operator<<(const json_spirit::Object& obj);
    void operator>>(json_spirit::Object& obj) const;
  };

  // The base keys, then "backup_type", "pool_url", "skip_indep_disk", "read_buffer_size",
  // "vm_uri", "vm_name", "storage_reserved_bytes", "storage_reserved_percent",
  // "fusionstorage_backup_method", "valid_data_backup" and the object "catalog", all required.
  // false after logging.
  bool operator<<(const json_spirit::Object& obj);
  void operator>>(json_spirit::Object& obj) const;

  const std::string& name() const { return vm_name_; }
  std::string uri() const { return vm_uri_; }

  Job_Definition_Subtype backup_type_ = JOB_DEFINITION_SUBTYPE_NONE;
  std::string pool_url_;  // chunk images are written under it
  bool skip_indep_disk_ = false;
  std::int32_t read_buffer_size_ = 2097152;  // bytes
  std::string vm_uri_;
  std::string vm_name_;
  // Free bytes every datastore of the VM must keep; with a percentage of 0, 0 turns the check
  // off. 64-bit: reserves of 4 GiB and more are common.
  std::uint64_t storage_reserved_bytes_ = 0;
  std::int32_t storage_reserved_percent_ = 0;
  std::string fusionstorage_backup_method_ = "auto";
  bool valid_data_backup_ = true;
  Catalog catalog_;
};

} // namespace fusioncompute
