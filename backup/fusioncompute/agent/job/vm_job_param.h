#pragma once
// What the backup and the restore job derive alike for the parameter set of their servants: the
// option keys both take, the job's and host's own fields, and the log of the parallelism.
#include "backup/fusioncompute/agent/common/vm_base_param.h"
#include "backup/fusioncompute/agent/common/vrm_info.h"
#include "backup/fusioncompute/agent/job/parallelism_options.h"
#include "platform/json/json_spirit_value.h"
#include "platform/job/job_definition.h"

#include <string>

namespace fusioncompute {

// Reads the keys both jobs take ("channels", "transport_mode", the parallelism, retry, socket
// time-out and resource keys, "max_waiting_timeout") from `opts` into `par` and `param`. Absent
// keys and keys of another JSON kind keep the value; a number that does not fit its field is
// refused rather than cut to its low bits: that, like a key extract_or_throw refuses, throws.
void read_vm_job_options(const json_spirit::Object& opts, Parallelism_Options& par,
                         VM_Base_Param& param);

// Sets the fields that come from the job and the host: the definition's and target's ids, the
// source's `resource_uuid`, the host's access key and backupd address, and the VRM account.
void set_vm_job_fields(VM_Base_Param& param, const Job_Definition& def, const Job_Target& tgt,
                       const std::string& resource_uuid, const Vrm_Info& vrm_info);

// Logs what the job runs with ("FusionCompute <job_kind> options: ...").
void log_vm_job_parallelism(const char* job_kind, const Parallelism_Derived& d,
                            const Parallelism_Param& p);

// Warns, once for the job that calls it, of what crosses the network unencrypted: NFS disk
// data and the CNA access token with transport "lan" (also the default, ""), and the VRM
// password and tokens when the VRM account does not use TLS. Says how to choose TLS.
void warn_unencrypted_transports(const char* job_kind, const VM_Base_Param& param);

} // namespace fusioncompute
