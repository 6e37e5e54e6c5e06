#pragma once
// Holds the bytes written to a pool to a job's rate limits: a token bucket refilled at the limit
// in force at the time of day, holding at most one second of bytes. Writes that take more than
// the bucket holds wait (through qorv::clock(), so tests wait no real time) until the debt is
// paid. A limit of 0, or no limit covering the time of day, lets everything pass at once.
#include "platform/client_io/client_io_base.h"

#include <ace/Time_Value.h>

#include <cstdint>

class Rate_Limiter {
public:
  explicit Rate_Limiter(Rate_Limits::Entries limits);

  // Takes `bytes` from the bucket, first waiting as long as the limit asks.
  void take(std::uint64_t bytes);

  // The bytes per second in force at `second_of_day` (0: no limit). A limit whose end comes
  // before its start runs over midnight.
  std::uint32_t limit_at(std::uint32_t second_of_day) const;

private:
  Rate_Limits::Entries limits_;
  double tokens_ = 0;   // bytes that may pass now; negative: a debt still to wait for
  ACE_Time_Value last_; // when tokens_ was last refilled (the clock's time)
  bool started_ = false;
};
