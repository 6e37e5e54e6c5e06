#include "tests/task/manual_clock.h"

#include <ace/Monotonic_Time_Policy.h>
#include <ace/Time_Value_T.h>

#include <cerrno>

namespace task_test {

Manual_Clock::Manual_Clock(bool auto_advance)
  : auto_advance_(auto_advance), mono_(1000, 250000), wall_(1700000000, 0)
{
}

time_t Manual_Clock::wall_time()
{
  std::lock_guard<std::mutex> guard(lock_);
  return wall_.sec();
}

ACE_Time_Value Manual_Clock::monotonic_time()
{
  std::lock_guard<std::mutex> guard(lock_);
  return mono_;
}

int Manual_Clock::wait(Monotonic_Condition& cond, const ACE_Time_Value& deadline)
{
  {
    std::lock_guard<std::mutex> guard(lock_);
    waits_.push_back({mono_, deadline});
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (mono_ >= deadline) {
        errno = ETIME;
        return -1;
      }
    }
    // A short real wait: it releases the caller's lock so that completions can signal.
    ACE_Time_Value_T<ACE_Monotonic_Time_Policy> slice = ACE_Monotonic_Time_Policy()();
    slice += ACE_Time_Value(0, 1000);
    if (cond.wait(&slice) == 0)
      return 0;
    if (auto_advance_) {
      std::lock_guard<std::mutex> guard(lock_);
      if (mono_ < deadline) {
        wall_ += deadline - mono_;
        mono_ = deadline;
      }
    }
  }
}

void Manual_Clock::advance(const ACE_Time_Value& d)
{
  std::lock_guard<std::mutex> guard(lock_);
  mono_ += d;
  wall_ += d;
}

void Manual_Clock::step_wall(time_t delta)
{
  std::lock_guard<std::mutex> guard(lock_);
  wall_ += ACE_Time_Value(delta);
}

std::vector<Manual_Clock::Wait> Manual_Clock::waits() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return waits_;
}

size_t Manual_Clock::wait_count() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return waits_.size();
}

} // namespace task_test
