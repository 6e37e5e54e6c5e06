#pragma once
// The one budget that all streams of a job share for one direction (pool writes or pool reads),
// across threads and servant processes. It keeps the time at which the budget is next free (a
// "theoretical arrival time"): a reservation of n bytes at rate r starts at that time, or now
// when it lies in the past, and moves it on by n / r. Time the budget was not used is never
// banked, so no stream, image or retry starts with an allowance.
//
// A named budget lives in a small file under the agent's state folder,
// "/var/opt/varnel/orbane3/$COMPONENT/rate/<job id>.<dest|src>", read and rewritten under an
// exclusive flock (the kernel drops it when a process dies). The record holds the run's tag:
// a record of another run, a damaged one, or a time further ahead than any run can reserve (a
// reboot restarted the clock) starts afresh at "now". Within a process every limiter of a name
// shares one object; an unnamed budget is private to its limiter.
//
// Record, 64 bytes, little-endian:
//    0  8  magic "ORBRATE1"       16  8  next free time, microseconds of qorv::clock()
//    8  4  version = 1            24 36  run tag, NUL-padded
//   12  4  record size = 64       60  4  CRC-32C of bytes 0..59
#include <ace/Time_Value.h>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class State_Folder;

namespace client_io {

class Rate_Budget {
public:
  // A private budget, kept in memory.
  Rate_Budget() = default;
  ~Rate_Budget();
  Rate_Budget(const Rate_Budget&) = delete;
  Rate_Budget& operator=(const Rate_Budget&) = delete;

  // The shared budget `job`.`direction` of run `run`: the same object for every call of this
  // process while one is alive. Empty (and `error` set) when the file cannot be made or opened,
  // is no plain file of its own (a link, a FIFO: refused), or the job id cannot name a file.
  static std::shared_ptr<Rate_Budget> shared(const std::string& job, const char* direction,
                                             const std::string& run, std::string& error);
  // The file of a shared budget.
  static std::string path_of(const std::string& job, const char* direction);

  // Reserves `bytes` at `rate` bytes per second (more than 0) at time `now`; answers the time
  // at which they may pass. false (and `error`) when the shared record cannot be read or written.
  bool reserve(std::uint64_t bytes, std::uint32_t rate, const ACE_Time_Value& now,
               ACE_Time_Value& start, std::string& error);

  // A reservation may start at most this far ahead of now; a record further ahead is stale.
  static constexpr std::int64_t max_lead_usec = 600LL * 1000000;

private:
  bool open_(const State_Folder& folder, const std::string& name, const std::string& run,
             std::string& error);
  bool load_(std::int64_t& next);
  bool store_(std::int64_t next, std::string& error);

  std::mutex mutex_;  // guards next_ and the record between this process's threads
  std::int64_t next_ = 0;  // a private budget's next free time (microseconds)
  int fd_ = -1;            // a shared budget's file
  std::string path_;
  std::string run_;
  pid_t pid_ = 0;  // the process that opened fd_
};

} // namespace client_io
