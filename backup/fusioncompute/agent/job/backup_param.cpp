// The backup job's parameter derivation: option keys, defaults, client IO options and the
// parallelism of the job's servants.
#include "backup/fusioncompute/agent/job/backup_executor.h"

#include "backup/client_io/client_io_options.h"
#include "backup/json_spirit/json_extract.h"
#include "backup/fusioncompute/agent/job/vm_job_param.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/string_format.h"
#include "platform/client_io/compression.h"
#include "platform/job/uuid.h"
#include "platform/runtime/path_conf.h"

#include <ace/Log_Msg.h>

#include <exception>

namespace fusioncompute {

bool Backup_Executor::resolve_param(VM_Backup_Param& param)
{
  QORV_CHECK_NULL(src_, false);
  QORV_CHECK_NULL(opts_, false);
  QORV_CHECK_JSON_OBJECT(opts_->value(), false);
  const json_spirit::Object& opts = opts_->value().get_obj();

  Parallelism_Options par;
  int compression_level = 1;
  std::string compression;
  param.retry_.max_waiting_timeout = def_.max_seconds_retry();

  // Absent keys and keys of another JSON kind keep the value; a number that does not fit its
  // field is refused rather than cut to its low bits.
  using json_spirit::checked;
  try {
    read_vm_job_options(opts, par, param);
    json_spirit::extract_or_throw(opts)
      ("compression", compression, false)
      ("compression_level", checked(compression_level), false)
      ("skip_indep_disk", param.skip_indep_disk_, false)
      ("read_buffer_size", checked(param.read_buffer_size_), false)
      ("storage_reserved_bytes", checked(param.storage_reserved_bytes_), false)
      ("storage_reserved_percent", checked(param.storage_reserved_percent_), false)
      ("fusionstorage_backup_method", param.fusionstorage_backup_method_, false)
      ("valid_data_backup", param.valid_data_backup_, false);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to read backup options: %s\n", e.what()));
    return false;
  }
  // No disk can be read without a buffer: refuse it here rather than fail on the first read.
  if (param.read_buffer_size_ <= 0) {
    ACE_ERROR((LM_ERROR, "Refused the backup option \"read_buffer_size\" %d: a disk is read "
                         "through a buffer of at least one byte.\n",
               param.read_buffer_size_));
    return false;
  }
  // Before the counts become owner limits.
  clamp_parallelism_options(par, "backup");

  if (!set_io_options(par.channels, compression, compression_level, param.io_opts_)) {
    ACE_ERROR((LM_ERROR, "Failed to set io options.\n"));
    return false;
  }

  // The host id names the folder of the job's chunk images inside the pool.
  if (!is_safe_path_name(def_.host_id())) {
    ACE_ERROR((LM_ERROR, "Refused the host id '%s' of backup job %s: not a plain name.\n",
               def_.host_id().c_str(), def_.id().c_str()));
    return false;
  }

  set_vm_job_fields(param, def_, tgt_, src_->id(), vrm_info_);
  param.activity_id_ = uuid_binary_to_string(act_.id);
  param.backup_type_ = def_.subtype();
  param.pool_url_ = string_sprintf("%s/%s", pool_info_.url.c_str(), def_.host_id().c_str());

  const Parallelism_Derived d =
      derive_parallelism(par, static_cast<int>(vms_.size()), param.parallelism_);

  param.catalog_.name = def_.name();
  param.catalog_.host_uuid = def_.host_id();
  param.catalog_.agent = def_.agent();
  param.catalog_.instance_version = vcenter_.version();
  param.catalog_.pool_uuid = tgt_.id();

  log_vm_job_parallelism("backup", d, param.parallelism_);
  warn_unencrypted_transports("backup", param);
  return true;
}

// The rate limits are no longer spread over the channels (the job's streams share one budget):
// the channel count is not used.
bool Backup_Executor::set_io_options(const int /*channels*/, const std::string& compression,
                                     const int compression_level,
                                     Client_IO_Base::Options& io_opts)
{
  const int method = compression_name_to_value(compression.c_str(),
                                               static_cast<int>(compression.size()));
  io_opts.compression_method =
      method == COMPR_NONE ? COMPR_AUTO : static_cast<Compression_Method>(method);
  io_opts.overwrite = true;
  io_opts.compression_level = compression_level;

  if (!get_pool_info(tgt_.id(), tgt_.device_id(), pool_info_, false, def_.max_seconds_retry(),
                     nullptr, true, nullptr, nullptr, false)) {
    ACE_ERROR((LM_ERROR, "Failed to get storage pool[%s]'s information.\n", tgt_.id().c_str()));
    return false;
  }
  set_options_by_job_def(io_opts, def_);
  set_options_by_host(io_opts);
  if (!set_options_by_pool(io_opts, pool_info_)) {
    ACE_ERROR((LM_ERROR, "Failed to set IO options by pool.\n"));
    return false;
  }
  return true;
}

} // namespace fusioncompute
