// The restore job's parameter derivation: option keys, defaults, client IO options and the
// parallelism of the job's servants; and the parameter set of each entry.
#include "backup/fusioncompute/agent/job/restore_executor.h"

#include "backup/client_io/client_io_options.h"
#include "backup/json_spirit/json_extract.h"
#include "backup/fusioncompute/agent/job/parallelism_options.h"
#include "backup/qorv/check_macros.h"
#include "platform/client_io/compression.h"
#include "platform/host/host_manager.h"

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

  param.def_id_ = def_.id();
  param.host_id_ = def_.host_id();
  param.resource_uuid_ = *src_id;
  param.target_device_id_ = tgt_.device_id();
  param.access_key_ = Host_Manager::instance()->access_key();
  const WebSocket_Options* const backupd = WebSocket_Options::instance();
  param.backupd_host_ = backupd->host();
  param.backupd_port_ = backupd->port();
  param.backupd_ssl_ = backupd->ssl();
  param.max_seconds_retry_ = def_.max_seconds_retry();
  param.owner_host_ = vrm_info_.host;
  param.vrm_info_ = vrm_info_;

  // Absent keys and keys of another JSON kind keep the value; a number that does not fit its
  // field is refused rather than cut to its low bits.
  Parallelism_Options par;
  using json_spirit::checked;
  try {
    json_spirit::extract_or_throw(opts)
      ("channels", checked(par.channels), false)
      ("start_vm", param.start_vm_, false)
      ("transport_mode", param.trans_mode_, false)
      ("parallel_vms", checked(par.vms), false)
      ("parallel_vms_per_host", checked(par.per_host), false)
      ("parallel_disks_per_vm", checked(par.disks), false)
      ("parallel_workers_per_disk", checked(par.workers), false)
      ("disk_shard_size", checked(param.parallelism_.disk_shard_size), false)
      ("retry_slot_time", checked(param.retry_.slot_time), false)
      ("retry_max_retries", checked(param.retry_.max_retries), false)
      ("retry_max_internal", checked(param.retry_.max_internal), false)
      ("sock_connect_timeout", checked(param.sock_timeout_.connect_timeout), false)
      ("sock_send_timeout", checked(param.sock_timeout_.send_timeout), false)
      ("sock_recv_timeout", checked(param.sock_timeout_.recv_timeout), false)
      ("max_waiting_timeout", checked(param.retry_.max_waiting_timeout), false)
      ("resource_update_interval", checked(param.resource_.update_interval), false)
      ("resource_delay", checked(param.resource_.delay), false)
      ("reserve_mac", param.reserve_mac_, false)
      ("snapshot_before_overwrite", param.snapshot_before_overwrite_, false);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to read restore options: %s\n", e.what()));
    return false;
  }
  // Before the channels divide the rate limits and the counts become owner limits.
  clamp_parallelism_options(par, "restore");

  // The restore servant applies each pool's own settings to these.
  param.io_opts_.compression_method = COMPR_AUTO;
  set_options_by_host(param.io_opts_);
  set_options_by_job_def(param.io_opts_, def_, static_cast<unsigned>(par.channels));

  const Parallelism_Derived d = derive_parallelism(par, entries_num, param.parallelism_);

  ACE_DEBUG((LM_INFO,
             "FusionCompute restore options:\n  channels = %d\n  parallel_vms = %d\n"
             "  parallel_vms_per_host = %d\n  parallel_disks_per_vm = %d\n"
             "  parallel_workers_per_disk = %d\n  disk_shard_size = %B\n",
             d.channels, d.vms, param.parallelism_.vms_per_host, param.parallelism_.disks_per_vm,
             param.parallelism_.workers_per_disk, param.parallelism_.disk_shard_size));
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
  param.backup_set_source_vm_.vm_uuid = entry.source.vm_uuid;
  param.backup_set_source_vm_.vm_name = entry.source.vm_name;
  param.restore_target_vm_.original_restore = !entry.options.restore_vm_uri.empty();
  param.restore_target_vm_.vm_uri = entry.options.restore_vm_uri;
  param.timepoint_ = entry.options.restore_timepoint;
  param.pool_uuid_ = entry.source.catalog_pool_uuid;
  return param;
}

} // namespace fusioncompute
