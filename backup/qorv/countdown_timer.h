#pragma once
// Polling rounds with growing pauses, until the summed pauses would pass a time budget:
//
//   Countdown_Timer timer = countdown(timeout, 60);
//   for (int round : timer) { if (done()) break; }
//   if (timer.has_timed_out()) ...
//
// The body runs at once (round 0), then once after each pause (1, 2, 4, ... seconds, at most
// max_interval). The loop ends without sleeping the pause that would take the sum past the
// timeout; a timeout of 0 or less ends it after the first round. Pauses go through qorv::clock(),
// so tests make them pass instantly. With a cancel test, a pause is slept a second at a time and
// cut short once the test answers true: the next round then runs at once, and its body sees the
// cancel.
#include "platform/runtime/clock.h"
#include "platform/runtime/exponential_backoff_iterator.h"

#include <climits>
#include <ctime>
#include <functional>
#include <utility>

class Countdown_Timer {
public:
  class Iterator {
  public:
    Iterator(Countdown_Timer& timer, time_t countdown, time_t max_interval)
        : count_(0), timer_(timer), countdown_(countdown)
    {
      const time_t cap = max_interval < static_cast<time_t>(UINT_MAX) ? max_interval : UINT_MAX;
      exp_it_.init(1, countdown > 0 ? UINT_MAX : 0, cap > 0 ? static_cast<unsigned int>(cap) : 0,
                   false);
    }

    int operator*() const { return count_; }

    // Waits the next pause, or ends the countdown when that pause would pass the budget.
    Iterator& operator++()
    {
      // An exhausted back-off has no pause to take: waiting "0" and going round again would
      // poll without end.
      const bool exhausted = exp_it_.ended();
      const unsigned int w = *(exp_it_++);
      const unsigned long long c = exp_it_.cumulation();
      if (countdown_ <= 0 || exhausted || static_cast<unsigned long long>(countdown_) < c) {
        timer_.has_timed_out_ = true;
        exp_it_.reset();
        return *this;
      }
      qorv::sleep_unless(ACE_Time_Value(static_cast<time_t>(w)), timer_.cancelled_);
      ++count_;
      return *this;
    }

    friend bool operator==(const Iterator& a, const Iterator& b)
    {
      return &a.timer_ == &b.timer_ && a.timer_.has_timed_out();
    }
    friend bool operator!=(const Iterator& a, const Iterator& b) { return !(a == b); }

  private:
    int count_;
    Countdown_Timer& timer_;
    const time_t countdown_;
    Exponential_Backoff_Iterator exp_it_;
  };

  Countdown_Timer(time_t timeout, time_t max_interval, std::function<bool()> cancelled = {})
      : has_timed_out_(false), timeout_(timeout), max_interval_(max_interval),
        cancelled_(std::move(cancelled))
  {
  }

  Iterator begin() { return Iterator(*this, timeout_, max_interval_); }
  Iterator end() { return Iterator(*this, 0, 0); }
  bool has_timed_out() const { return has_timed_out_; }
  void reset() { has_timed_out_ = false; }

private:
  bool has_timed_out_;
  const time_t timeout_;
  const time_t max_interval_;
  const std::function<bool()> cancelled_;  // may be empty
};

// A countdown over `timeout` seconds whose single pauses are at most max_interval seconds
// (the timeout itself when max_interval is 0); `cancelled` (may be empty) cuts a pause short.
inline Countdown_Timer countdown(time_t timeout, time_t max_interval,
                                 std::function<bool()> cancelled = {})
{
  return Countdown_Timer(timeout, max_interval > 0 ? max_interval : timeout, std::move(cancelled));
}
