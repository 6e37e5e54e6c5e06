#pragma once
// Takes over a file descriptor (the host's stderr) while run-job redraws its progress on the
// same terminal: whatever this process, its threads and its children write to it comes through
// a pipe and is handed, whole lines at a time, to a sink that prints it above the progress
// block. Without it a log line printed between two redraws sits where the next redraw writes.
#include <functional>
#include <string>
#include <thread>

class Stderr_Relay {
public:
  using Sink = std::function<void(const std::string& text)>;

  Stderr_Relay() = default;
  ~Stderr_Relay();
  Stderr_Relay(const Stderr_Relay&) = delete;
  Stderr_Relay& operator=(const Stderr_Relay&) = delete;

  // Puts a pipe in place of `fd`; `sink` runs on the relay's thread. 0, or -1 with `fd`
  // untouched.
  int start(int fd, Sink sink);
  // Puts `fd` back, hands every byte still in the pipe to the sink, ends the thread. Safe to
  // call twice.
  void stop();
  // Where `fd` wrote before start(): the sink writes there. -1 when not started.
  int original_fd() const { return saved_fd_; }

private:
  void run_();

  int fd_ = -1;
  int saved_fd_ = -1;
  int read_fd_ = -1;
  int wake_[2] = {-1, -1};  // stop() writes a byte into wake_[1]
  Sink sink_;
  std::thread thread_;
};
