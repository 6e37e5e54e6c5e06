/*
 * Raises parallelism counts below 1 to 1, then derives what a job runs with by capping the counts
 * by the channel limit and the number of VMs.
 */
#include "backup/fusioncompute/agent/job/parallelism_options.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cstdint>

namespace fusioncompute {

namespace {

void clamp_one(int& value, const char* key, const char* job_kind)
{
  // Values of 1 or more pass unchanged; only zero and negative values are warned about and raised.
  if (value >= 1)
    return;
  ACE_ERROR((LM_WARNING, "The %s option \"%s\" is %d; using 1 instead.\n", job_kind, key, value));
  value = 1;
}

} // namespace

void clamp_parallelism_options(Parallelism_Options& opts, const char* job_kind)
{
  clamp_one(opts.channels, "channels", job_kind);
  clamp_one(opts.vms, "parallel_vms", job_kind);
  clamp_one(opts.per_host, "parallel_vms_per_host", job_kind);
  clamp_one(opts.disks, "parallel_disks_per_vm", job_kind);
  clamp_one(opts.workers, "parallel_workers_per_disk", job_kind);
}

Parallelism_Derived derive_parallelism(const Parallelism_Options& opts, int n,
                                       Parallelism_Param& out)
{
  Parallelism_Derived d;
  d.channels = std::min(FUSIONCOMPUTE_MAX_PARALLELISM, opts.channels);
  // With channels 8, vms 4 and n 2, vms is min(4, 2, 8) = 2.
  d.vms = std::min(std::min(opts.vms, n), d.channels);
  out.vms_per_host = std::min(d.vms, opts.per_host);
  // The floor of 1 keeps the division below from dividing by zero. With channels 8, workers 3 and
  // disks 4, workers_per_disk is 3; 3 * 4 = 12 exceeds 8, so disks_per_vm becomes 8 / 3 = 2.
  out.workers_per_disk = std::max(std::min(d.channels, opts.workers), 1);
  // 64-bit product: "parallel_disks_per_vm" may be any int.
  if (static_cast<std::int64_t>(out.workers_per_disk) * opts.disks > d.channels)
    out.disks_per_vm = d.channels / out.workers_per_disk;
  else
    out.disks_per_vm = opts.disks;
  return d;
}

} // namespace fusioncompute
