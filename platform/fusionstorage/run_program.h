#pragma once
// Runs a program with an argument vector (no shell), collects what it prints and waits for it
// at most a given time, after which it is killed.
#include <chrono>
#include <string>
#include <vector>

namespace fusionstorage {

struct Program_Result {
  bool started = false;    // false: the program could not be run (error says why)
  bool timed_out = false;  // it ran past the time-out and was killed
  int exit_code = -1;      // when it exited by itself; -1 when killed by a signal
  std::string out;         // what it printed, cut at the output limit
  std::string err;
  std::string error;
};

// path must be absolute; args are the arguments after the program's name.
Program_Result run_program(const std::string& path, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout);

// Most bytes kept of each output stream.
constexpr std::size_t max_program_output = 4 << 20;

} // namespace fusionstorage
