#pragma once
// Who runs a job definition now: the process that runs it holds an exclusive lock on the
// definition's activity file (flock) for the whole run, so that a second run of the same
// definition is refused and a cancel can tell a running job from a state word left behind by a
// process that died. The lock goes with its holder: a killed process holds nothing.
#include <string>

class Job_Activity_Lock {
public:
  Job_Activity_Lock() = default;
  ~Job_Activity_Lock();
  Job_Activity_Lock(const Job_Activity_Lock&) = delete;
  Job_Activity_Lock& operator=(const Job_Activity_Lock&) = delete;

  // Takes the lock of `def_id`'s activity file, creating the file when missing. 0; -1 with the
  // reason in `error` (another process holds it, or the file cannot be opened or is refused: a
  // link or FIFO at its name).
  int acquire(const std::string& def_id, std::string& error);
  void release();

  // Whether some process (this one included, through another handle) holds the lock of
  // `def_id`. False when there is no activity file.
  static bool held(const std::string& def_id);

private:
  int fd_ = -1;
};
