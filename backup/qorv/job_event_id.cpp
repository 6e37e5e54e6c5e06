/*
 * Defines the exported event identifier, which starts at zero and is read through id().
 */
#include "backup/qorv/job_event_id.h"

Job_Event_ID::Job_Event_ID() : id_(0) {}

Job_Event_ID::~Job_Event_ID() {}

ACE_UINT32 Job_Event_ID::id() const
{
  return id_;
}
