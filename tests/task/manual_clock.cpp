#include "tests/task/manual_clock.h"

#include <ace/Guard_T.h>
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
    cond_ = &cond;
    if (mono_ >= deadline) {
      errno = ETIME;
      return -1;
    }
  }
  if (!auto_advance_) {
    // advance() takes the caller's lock before it signals, so no wake-up falls between the
    // check above and this wait.
    cond.wait();
    std::lock_guard<std::mutex> guard(lock_);
    if (mono_ >= deadline) {
      errno = ETIME;
      return -1;
    }
    return 0;
  }
  // A short real wait; when nothing came, time jumps to the deadline. A signal that coincides
  // with the short time-out is not lost: the caller makes a pass at the deadline anyway.
  ACE_Time_Value_T<ACE_Monotonic_Time_Policy> slice = ACE_Monotonic_Time_Policy()();
  slice += ACE_Time_Value(0, 1000);
  if (cond.wait(&slice) == 0)
    return 0;
  std::lock_guard<std::mutex> guard(lock_);
  if (mono_ < deadline) {
    wall_ += deadline - mono_;
    mono_ = deadline;
  }
  errno = ETIME;
  return -1;
}

void Manual_Clock::advance(const ACE_Time_Value& d)
{
  Monotonic_Condition* cond = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    cond = cond_;
  }
  if (cond == nullptr) {
    std::lock_guard<std::mutex> guard(lock_);
    mono_ += d;
    wall_ += d;
    return;
  }
  ACE_Guard<ACE_Thread_Mutex> waiter(cond->mutex());
  {
    std::lock_guard<std::mutex> guard(lock_);
    mono_ += d;
    wall_ += d;
  }
  cond->broadcast();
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
