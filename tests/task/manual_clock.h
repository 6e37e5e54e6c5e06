#pragma once
// A task clock whose time moves only when the test moves it, or, in auto-advance mode, jumps to
// the deadline whenever the scheduler waits and nothing wakes it within a millisecond. Waits
// still release the scheduler's lock, so completions wake the scheduler as they would; in
// manual mode only a completion or advance() ends a wait.
#include "backup/models/task/task_clock.h"

#include <ace/Time_Value.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace task_test {

class Manual_Clock : public Task_Clock {
public:
  explicit Manual_Clock(bool auto_advance);

  time_t wall_time() override;
  ACE_Time_Value monotonic_time() override;
  int wait(Monotonic_Condition& cond, const ACE_Time_Value& deadline) override;

  // Moves both clocks forward and wakes a scheduler waiting on this clock, so that it sees
  // whether its deadline passed. Only while that scheduler lives.
  void advance(const ACE_Time_Value& d);
  // Steps the wall clock alone, as an administrator or NTP would.
  void step_wall(time_t delta);
  // The waits asked for so far: their deadlines and the monotonic time when each began.
  struct Wait {
    ACE_Time_Value began;
    ACE_Time_Value deadline;
  };
  std::vector<Wait> waits() const;
  size_t wait_count() const;

private:
  const bool auto_advance_;
  mutable std::mutex lock_;  // guards the members below
  ACE_Time_Value mono_;
  ACE_Time_Value wall_;
  std::vector<Wait> waits_;
  Monotonic_Condition* cond_ = nullptr;  // the condition of the last wait
};

} // namespace task_test
