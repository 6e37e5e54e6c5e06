/*
 * Builds the backup executor by handing the job to its job template base; nothing else is set up,
 * and destruction tears nothing down beyond the members and the base.
 */
#include "backup/fusioncompute/agent/job/backup_executor.h"

namespace fusioncompute {

Backup_Executor::Backup_Executor(Job& job)
  : Job_Executor_T<Backup_Source, Backup_Options, Job_Event_Handler>(job)
{
}

Backup_Executor::~Backup_Executor() = default;

} // namespace fusioncompute
