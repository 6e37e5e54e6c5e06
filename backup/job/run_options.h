#pragma once
// The start record handed to a new job thread. It holds a reference to the job, so the job
// outlives its thread however the host treats its own reference.
#include "platform/job/job.h"

#include <ace/Intrusive_Auto_Ptr.h>

struct Run_Options {
  ACE_Intrusive_Auto_Ptr<Job> job;
  Job::Action_Options opts;  // copy of the start action's options; empty when it had none
};

// The flags of the job thread and of the rollback thread: a new LWP, detached, inheriting the
// scheduling of its creator.
constexpr long JOB_THREAD_FLAGS = THR_NEW_LWP | THR_DETACHED | THR_INHERIT_SCHED;
static_assert(JOB_THREAD_FLAGS == 0x400042, "job thread flags");
