#pragma once
// Turns a job definition into its job by the definition's type: backup definitions into
// Backup_Job, restore definitions into Restore_Job; other types get no job.
#include "backup/qorv/check_macros.h"
#include "platform/job/job_creator.h"

#include <cerrno>
#include <new>

template <class Backup_Job, class Restore_Job>
class Default_Job_Creator_T : public Job_Creator {
public:
  ACE_Intrusive_Auto_Ptr<Job> create(Job_Definition_var def) override
  {
    QORV_CHECK_NULL(def, ACE_Intrusive_Auto_Ptr<Job>());
    Job* job = nullptr;
    switch (def->type()) {
    case JOB_DEFINITION_BACKUP:
      job = new (std::nothrow) Backup_Job(def);
      break;
    case JOB_DEFINITION_RESTORE:
      job = new (std::nothrow) Restore_Job(def);
      break;
    default:
      return ACE_Intrusive_Auto_Ptr<Job>();
    }
    if (job == nullptr)
      errno = ENOMEM;
    // A new job already counts one reference: the one handed out here.
    return ACE_Intrusive_Auto_Ptr<Job>(job, false);
  }
};
