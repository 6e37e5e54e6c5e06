// The exported job creator of FusionCompute jobs: backup definitions become controllable backup
// jobs, restore definitions controllable restore jobs.
#include "backup/fusioncompute/agent/job/backup_executor.h"
#include "backup/fusioncompute/agent/job/restore_executor.h"
#include "backup/job/controllable_job_t.h"
#include "backup/job/default_job_creator_t.h"
#include "backup/job/service_factory.h"

namespace {

using FusionCompute_Job_Creator =
    Default_Job_Creator_T<Controllable_Job_T<fusioncompute::Backup_Executor>,
                          Controllable_Job_T<fusioncompute::Restore_Executor>>;

} // namespace

FUSIONCOMPUTE_EXPORT void _gobble_FusionCompute_Job_Creator(void* p)
{
  gobble_service_object<Job_Creator>(p);
}

FUSIONCOMPUTE_EXPORT Job_Creator* _make_FusionCompute_Job_Creator(Job_Creator_Exterminator* gobbler)
{
  return make_service_object<FusionCompute_Job_Creator, Job_Creator>(gobbler,
                                                                      &_gobble_FusionCompute_Job_Creator);
}
