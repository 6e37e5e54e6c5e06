#pragma once
// The process's view of time, behind a narrow interface so that tests can make time pass
// instantly: every wait of the runtime (countdowns, back-off pauses, retry loops) sleeps through
// qorv::clock(), and a test installs a fake with qorv::Scoped_Clock.
#include <ace/Time_Value.h>

#include <functional>

namespace qorv {

class Clock {
public:
  virtual ~Clock() = default;
  // Monotonic time: only differences mean anything.
  virtual ACE_Time_Value now() const = 0;
  virtual void sleep(const ACE_Time_Value& d) = 0;
  // Sleeps `d`, and may end early when `stop` answers true: the system's clock sleeps a second
  // at a time and asks `stop` between the pieces. false when the pause was cut short. This
  // default sleeps the whole pause (test clocks, whose pauses pass at once).
  virtual bool sleep_unless(const ACE_Time_Value& d, const std::function<bool()>& stop);
};

// The installed clock (the system's unless a test installed another).
Clock& clock();

// Makes `c` the installed clock and returns the previous one; null restores the system's.
// Meant for test set-up: install before the threads that use the clock start.
Clock* install_clock(Clock* c);

// Sleeps whole seconds through the installed clock; 0 returns at once.
void sleep_seconds(unsigned int seconds);

// Sleeps `d` through the installed clock; with the system's clock a `stop` that answers true
// ends the pause within a second (a cancel), and the answer is false. An empty `stop` sleeps
// the whole pause.
bool sleep_unless(const ACE_Time_Value& d, const std::function<bool()>& stop);

// Installs a clock for the life of the object.
class Scoped_Clock {
public:
  explicit Scoped_Clock(Clock& c) : previous_(install_clock(&c)) {}
  ~Scoped_Clock() { install_clock(previous_); }
  Scoped_Clock(const Scoped_Clock&) = delete;
  Scoped_Clock& operator=(const Scoped_Clock&) = delete;

private:
  Clock* previous_;
};

} // namespace qorv
