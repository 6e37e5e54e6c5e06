#pragma once
// What a person running `agent_host run-job` sees of a job's VMs: while it runs, per VM its
// state, bytes done of total and the rate, redrawn about once a second (only on a terminal);
// at the end a table of the VMs with their result, sizes and duration.
//
// The VMs are those of the job's last progress report; their live numbers come from the per-VM
// progress files the servants write, read as the backup server reads them: the 40-byte record
// at the start of <state folder>/act/fusioncompute/<definition id>/<VM uuid>.
#include "platform/job/job.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

class Progress_View {
public:
  // The record of one progress file, little-endian, as the servants write it.
  struct Record {
    std::uint64_t total_size = 0;
    std::uint64_t processed_size = 0;
    std::int32_t total_volume = 0;
    std::int32_t processed_volume = 0;
    std::int32_t state = 0;
    std::int32_t start_time = 0;
    std::int32_t end_time = 0;
    std::int32_t retry_at = 0;  // a retry waits until then (seconds since the epoch)
  };
  // Reads the record of a progress file; false when it cannot be read whole, or when it is no
  // regular file of its own (never waiting on a FIFO).
  static bool read_record(const std::string& path, Record& out);

  // `live`: redraw progress lines on `out` (a terminal).
  Progress_View(Job& job, std::FILE* out, bool live);

  // Called often while the job runs; redraws at most once a second.
  void poll();
  // Prints `text` (whole lines) on `fd` above the progress block: the block is erased, the text
  // written where it began and the block drawn again below it, so that no redraw overwrites
  // a log line. May be called from another thread than poll().
  void above(const std::string& text, int fd);
  // The final table; nothing when the job reported no VM. For a failed job a line below it
  // names why (the job's message: its first alert and that alert's VM).
  void finish();

  // "1.5 GiB", "12.0 MiB/s": sizes for people.
  static std::string bytes(double n);

private:
  struct Seen {
    std::uint64_t bytes = 0;
    std::chrono::steady_clock::time_point at;
    double rate = 0;  // bytes per second, smoothed
  };

  // Reads the VM's progress file into `out`; false (out untouched) when there is none to read.
  bool read_vm_(const std::string& uuid, Record& out) const;
  static bool read_fd_(int fd, Record& out);
  void redraw_();  // under lock_

  Job& job_;
  std::FILE* out_;
  const bool live_;
  std::chrono::steady_clock::time_point next_;
  std::mutex lock_;        // guards what follows: poll() and above() run on two threads
  int lines_ = 0;          // lines of the last redraw, all on the screen below the cursor's row
  std::string block_;      // the last redraw's lines, to draw again below a log line
  std::map<std::string, Seen> seen_;
};
