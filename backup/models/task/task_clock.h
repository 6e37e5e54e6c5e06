#pragma once
// The scheduler's view of time, behind a narrow interface so that tests can make time pass
// without sleeping. Elapsed time (retry intervals, the scheduler's waits) is measured on the
// monotonic clock; the wall clock only stamps the task records' bookkeeping times.
#include <ace/Condition_Thread_Mutex.h>
#include <ace/Time_Value.h>

#include <ctime>

// A condition on a thread mutex whose timed waits take monotonic deadlines.
class Monotonic_Condition : public ACE_Condition_Thread_Mutex {
public:
  explicit Monotonic_Condition(ACE_Thread_Mutex& mutex);
};

class Task_Clock {
public:
  virtual ~Task_Clock() = default;

  // Seconds since the epoch.
  virtual time_t wall_time() = 0;
  // Monotonic time; only differences mean anything.
  virtual ACE_Time_Value monotonic_time() = 0;
  // Waits on `cond`, whose mutex the caller holds, until it is signalled or the monotonic time
  // reaches `deadline`. 0 when woken (spurious wake-ups included); -1 with errno ETIME at the
  // deadline.
  virtual int wait(Monotonic_Condition& cond, const ACE_Time_Value& deadline) = 0;

  // The process's real clock.
  static Task_Clock& system();
};
