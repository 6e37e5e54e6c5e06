#pragma once
// Test synchronisation: a gate that task bodies wait at until the test opens it, and a bounded
// wait for a condition.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace task_test {

class Gate {
public:
  void open()
  {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    cond_.notify_all();
  }
  // False when the gate stayed shut for 30 s (a hung test fails instead of hanging).
  bool pass()
  {
    std::unique_lock<std::mutex> guard(lock_);
    return cond_.wait_for(guard, std::chrono::seconds(30), [this] { return open_; });
  }

private:
  std::mutex lock_;
  std::condition_variable cond_;
  bool open_ = false;  // guarded by lock_
};

// Polls `done` every millisecond for at most 30 s; true once it holds.
inline bool eventually(const std::function<bool()>& done)
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace task_test
