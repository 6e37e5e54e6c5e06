/*
 * Implements the real clock as one static instance shared by every caller, and builds conditions
 * whose attributes choose the monotonic clock for timed waits.
 */
#include "backup/models/task/task_clock.h"

#include <ace/Condition_Attributes.h>
#include <ace/Monotonic_Time_Policy.h>
#include <ace/OS_NS_time.h>
#include <ace/Time_Value_T.h>

namespace {

class System_Task_Clock final : public Task_Clock {
public:
  time_t wall_time() override { return ACE_OS::time(); }

  ACE_Time_Value monotonic_time() override { return ACE_Monotonic_Time_Policy()(); }

  int wait(Monotonic_Condition& cond, const ACE_Time_Value& deadline) override
  {
    // The deadline is typed with the monotonic policy, so the wait measures it on the same clock
    // as the condition's attributes.
    ACE_Time_Value_T<ACE_Monotonic_Time_Policy> until(deadline);
    return cond.wait(&until);
  }
};

} // namespace

Task_Clock& Task_Clock::system()
{
  static System_Task_Clock clock;
  return clock;
}

Monotonic_Condition::Monotonic_Condition(ACE_Thread_Mutex& mutex)
  : ACE_Condition_Thread_Mutex(mutex, ACE_Condition_Attributes_T<ACE_Monotonic_Time_Policy>())
{
}
