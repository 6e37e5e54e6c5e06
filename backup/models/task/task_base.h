#pragma once
// The root of every task record: the result codes a task body returns and the run states a
// task passes through.
#include <cstdint>

struct Task_Base {
  // Result of a task's last run, or the failure the scheduler assigned to a task it did not run.
  enum Error : int32_t {
    CODE_SUCCESS = 0,
    CODE_FAILED = 1,        // not run again
    CODE_FAILED_RETRY = 2,  // queued again while the retry limit allows
  };

  // The scheduler sets only STATE_INIT (new record) and STATE_RUNNING (taken by a worker);
  // the result of a run is read from the error, never from the state.
  enum State : int32_t {
    STATE_INIT = 0,
    STATE_ENQUEUED = 1,
    STATE_DEQUEUED = 2,
    STATE_SUCCESS = 3,
    STATE_FAILED = 4,
    STATE_RUNNING = 5,
  };

  virtual ~Task_Base() = default;
};
