// The restore job's parameter derivation: option keys, defaults, client IO options and the
// parallelism of the job's servants; and the parameter set of each entry.
#include "backup/fusioncompute/agent/job/restore_executor.h"

#include "backup/client_io/client_io_options.h"
#include "backup/json_spirit/json_extract.h"
#include "backup/fusioncompute/agent/job/vm_job_param.h"
#include "backup/qorv/check_macros.h"
#include "platform/client_io/compression.h"

#include <ace/Log_Msg.h>

#include <exception>

namespace fusioncompute {

bool Restore_Executor::resolve_param(int entries_num, VM_Restore_Param& param)
{
  QORV_CHECK_NULL(src_, false);
  QORV_CHECK_NULL(opts_, false);
  QORV_CHECK_JSON_OBJECT(src_->value(), false);
  const json_spirit::String_type* const src_id =
      json_spirit::object_get_str(src_->value().get_obj(), "id");
  QORV_CHECK_NULL(src_id, false);
  QORV_CHECK_JSON_OBJECT(opts_->value(), false);
  const json_spirit::Object& opts = opts_->value().get_obj();

  set_vm_job_fields(param, def_, tgt_, *src_id, vrm_info_);

  // Absent keys and keys of another JSON kind keep the value.
  Parallelism_Options par;
  try {
    read_vm_job_options(opts, par, param);
    json_spirit::extract_or_throw(opts)
      ("start_vm", param.start_vm_, false)
      ("reserve_mac", param.reserve_mac_, false)
      ("snapshot_before_overwrite", param.snapshot_before_overwrite_, false);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to read restore options: %s\n", e.what()));
    return false;
  }
  // Before the counts become owner limits.
  clamp_parallelism_options(par, "restore");

  // The restore servant applies each pool's own settings to these.
  param.io_opts_.compression_method = COMPR_AUTO;
  set_options_by_host(param.io_opts_);
  set_options_by_job_def(param.io_opts_, def_);

  const Parallelism_Derived d = derive_parallelism(par, entries_num, param.parallelism_);

  log_vm_job_parallelism("restore", d, param.parallelism_);
  warn_unencrypted_transports("restore", param);
  return true;
}

VM_Restore_Param Restore_Executor::entry_param(const VM_Restore_Param& job_param,
                                               const Restore_Source_Entry& entry)
{
  VM_Restore_Param param(job_param);
  // Cleared even though the job-wide set should not hold them: an entry never inherits them.
  param.restore_target_vm_ = VM_Restore_Param::Restore_Target_VM();
  param.rollback_snap_uri_.clear();
  param.bset_uuid_.clear();
  param.disk_holders_.clear();
  param.backup_set_source_vm_.vm_uuid = entry.source.vm_uuid;
  param.backup_set_source_vm_.vm_name = entry.source.vm_name;
  param.restore_target_vm_.original_restore = !entry.options.restore_vm_uri.empty();
  param.restore_target_vm_.vm_uri = entry.options.restore_vm_uri;
  param.timepoint_ = entry.options.restore_timepoint;
  param.pool_uuid_ = entry.source.catalog_pool_uuid;
  return param;
}

} // namespace fusioncompute
