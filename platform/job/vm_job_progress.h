/*
 * Holds one VM's progress: its identity and display texts, byte and virtual disk counters, start
 * and end times, and a state that begins as pending with every counter and time at zero.
 */
#pragma once
// The per-VM progress a job reports through its event handler.
#include <cstdint>
#include <ctime>
#include <string>

struct VM_Job_Progress {
  enum VM_State {
    STATE_PENDING = 0,
    STATE_RUNNING = 1,
    STATE_COMPLETED = 2,
    STATE_FAILED = 3,
    STATE_SKIPPED = 4,
  };

  std::string uuid;
  std::string name;
  std::string status;
  std::string title;
  std::uint64_t total_bytes = 0;
  std::uint64_t processed_bytes = 0;
  int virtual_disk_count = 0;
  int processed_virtual_disk_count = 0;
  time_t start_time = 0;
  time_t end_time = 0;
  VM_State state = STATE_PENDING;
};

const char* vm_state_to_string(int state);
