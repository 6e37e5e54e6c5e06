#pragma once
// How many servants, disks and workers a job runs at once: the job options ask ("channels",
// "parallel_vms", "parallel_vms_per_host", "parallel_disks_per_vm",
// "parallel_workers_per_disk"), the number of VMs and the channel cap decide. Shared by the
// backup and the restore job.
#include "backup/fusioncompute/agent/common/fusioncompute_def.h"
#include "backup/fusioncompute/agent/common/vm_param_records.h"

namespace fusioncompute {

// The numbers as the options give them (the defaults when absent).
struct Parallelism_Options {
  int channels = FUSIONCOMPUTE_DEFAULT_CHANNELS;
  int vms = FUSIONCOMPUTE_DEFAULT_PARALLEL_VMS;
  int per_host = FUSIONCOMPUTE_DEFAULT_PARALLEL_VMS_PER_HOST;
  int disks = FUSIONCOMPUTE_DEFAULT_PARALLEL_DISKS_PER_VM;
  int workers = FUSIONCOMPUTE_DEFAULT_PARALLEL_WORKERS_PER_DISK;
};

// Raises every value below 1 to 1, logging a warning that names the option and the job kind
// ("backup", "restore"). A count below 1 would divide the rate limits by 0 or by a negative
// channel count and give the servant scheduler an owner limit of 0, so it is never used.
void clamp_parallelism_options(Parallelism_Options& opts, const char* job_kind);

// What the job runs with, derived from clamped options and the number of VMs (or restore
// entries) n:
//   channels         = min(FUSIONCOMPUTE_MAX_PARALLELISM, channels)
//   vms              = min(vms, n, channels)
//   vms_per_host     = min(vms, per_host)
//   workers_per_disk = max(min(channels, workers), 1)
//   disks_per_vm     = channels / workers_per_disk when workers_per_disk * disks > channels,
//                      else disks
// The three results go into `out`; disk_shard_size is left alone.
struct Parallelism_Derived {
  int channels;
  int vms;
};
Parallelism_Derived derive_parallelism(const Parallelism_Options& opts, int n,
                                       Parallelism_Param& out);

} // namespace fusioncompute
