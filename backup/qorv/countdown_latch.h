#pragma once
// Runs a completion action when the last of `count` parallel units of work has finished, on the
// thread that finished it:
//
//   Countdown_Latch latch(disks, [&] { return finish_vm(); }, false);
//   ... each worker, when its disk is done:  ok = latch.countdown();
//
// Exactly one countdown (the one that takes the count from 1 to 0) runs the callback and returns
// its result; every other returns true. With invoke_on_destruction the destructor runs the
// callback when work was still outstanding; without it, a count left above or below zero is
// logged as a failed check. Not copyable or movable.
#include <atomic>
#include <cstdint>
#include <functional>

class Countdown_Latch {
public:
  using Callback = std::function<bool()>;

  Countdown_Latch(int64_t count, Callback callback, bool invoke_on_destruction);
  ~Countdown_Latch();
  Countdown_Latch(const Countdown_Latch&) = delete;
  Countdown_Latch& operator=(const Countdown_Latch&) = delete;

  bool countdown();
  bool operator--() { return countdown(); }
  bool operator--(int) { return countdown(); }

  int64_t count() const { return count_.load(); }

private:
  bool invoke_on_destruction_;
  std::atomic<int64_t> count_;
  Callback callback_;
};
