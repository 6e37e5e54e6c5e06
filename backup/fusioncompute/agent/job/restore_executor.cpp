/*
 * Builds the restore executor by handing the job to the generic executor template, with a
 * defaulted destructor.
 */
#include "backup/fusioncompute/agent/job/restore_executor.h"

namespace fusioncompute {

Restore_Executor::Restore_Executor(Job& job)
  : Job_Executor_T<Restore_Source, Restore_Options, Job_Event_Handler>(job)
{
}

Restore_Executor::~Restore_Executor() = default;

} // namespace fusioncompute
