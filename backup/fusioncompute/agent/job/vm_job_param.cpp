/*
 * Fills the servant parameter set that backup and restore jobs share. read_vm_job_options takes
 * the tunable keys from the job options, and set_vm_job_fields copies ids and addresses from the
 * job definition, the target, the host settings and the VRM account. warn_unencrypted_transports
 * reads trans_mode_ and vrm_info_, so it reflects the job only after both fillers have run.
 */
#include "backup/fusioncompute/agent/job/vm_job_param.h"

#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/json_spirit/json_extract.h"
#include "platform/host/host_manager.h"

#include <ace/Log_Msg.h>

namespace fusioncompute {

void read_vm_job_options(const json_spirit::Object& opts, Parallelism_Options& par,
                         VM_Base_Param& param)
{
  using json_spirit::checked;
  // "transport_mode" is the one field read without `checked`. No key is required, so an empty
  // object changes nothing.
  json_spirit::extract_or_throw(opts)
    ("channels", checked(par.channels), false)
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
    ("resource_delay", checked(param.resource_.delay), false);
}

void set_vm_job_fields(VM_Base_Param& param, const Job_Definition& def, const Job_Target& tgt,
                       const std::string& resource_uuid, const Vrm_Info& vrm_info)
{
  param.def_id_ = def.id();
  param.host_id_ = def.host_id();
  param.resource_uuid_ = resource_uuid;
  param.target_device_id_ = tgt.device_id();
  // The access key and the backupd host, port and TLS flag come from process-wide singletons, not
  // from the job.
  param.access_key_ = Host_Manager::instance()->access_key();
  const WebSocket_Options* const backupd = WebSocket_Options::instance();
  param.backupd_host_ = backupd->host();
  param.backupd_port_ = backupd->port();
  param.backupd_ssl_ = backupd->ssl();
  param.max_seconds_retry_ = def.max_seconds_retry();
  // owner_host_ repeats the VRM host that vrm_info_ also carries.
  param.owner_host_ = vrm_info.host;
  param.vrm_info_ = vrm_info;
}

void log_vm_job_parallelism(const char* job_kind, const Parallelism_Derived& d,
                            const Parallelism_Param& p)
{
  // Channels and VMs come from the derived values. The per-host, per-VM and per-disk counts and
  // the shard size come from the parameter set.
  ACE_DEBUG((LM_INFO,
             "FusionCompute %s options:\n  channels = %d\n  parallel_vms = %d\n"
             "  parallel_vms_per_host = %d\n  parallel_disks_per_vm = %d\n"
             "  parallel_workers_per_disk = %d\n  disk_shard_size = %B\n",
             job_kind, d.channels, d.vms, p.vms_per_host, p.disks_per_vm, p.workers_per_disk,
             p.disk_shard_size));
}

void warn_unencrypted_transports(const char* job_kind, const VM_Base_Param& param)
{
  // An empty transport mode counts as "lan"; any other value, "lanssl" among them, draws no
  // warning.
  if (param.trans_mode_.empty() || param.trans_mode_ == "lan")
    ACE_ERROR((LM_WARNING,
               "The %s job moves NFS disks over transport \"lan\": the disks' contents and the "
               "CNA access token cross the network unencrypted. Set the job option "
               "\"transport_mode\" to \"lanssl\" to carry them over TLS.\n",
               job_kind));
  // This check is independent of the transport check, so one job may draw both warnings. The host
  // goes through printable_for_log, and the port is widened to match %u.
  if (!param.vrm_info_.ssl)
    ACE_ERROR((LM_WARNING,
               "The %s job reaches VRM %s:%u over plain HTTP: the VRM password and session "
               "tokens cross the network unencrypted. Set \"ssl\": true in the host settings' "
               "VRM account to use HTTPS.\n",
               job_kind, printable_for_log(param.vrm_info_.host).c_str(),
               static_cast<unsigned>(param.vrm_info_.port)));
}

} // namespace fusioncompute
