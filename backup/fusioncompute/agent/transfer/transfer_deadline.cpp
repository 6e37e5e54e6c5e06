/*
 * Fixes one deadline per message at construction. Each wait then gets the shorter of the time-out
 * and the time still left.
 */
#include "backup/fusioncompute/agent/transfer/transfer_deadline.h"

#include <algorithm>

namespace fusioncompute {

Transfer_Deadline::Transfer_Deadline(const ACE_Time_Value& timeout, size_t bytes)
  : unlimited_(timeout <= ACE_Time_Value::zero),
    timeout_(std::chrono::microseconds(timeout.sec() * 1000000 + timeout.usec()))
{
  // A 30 s time-out with 20 MiB gives (20 + 8 − 1) / 8 = 3 periods, a 90 s deadline, while 0 bytes
  // still give one period.
  auto const periods = static_cast<long>(bytes <= BYTES_PER_TIMEOUT
                                             ? 1
                                             : (bytes + BYTES_PER_TIMEOUT - 1) / BYTES_PER_TIMEOUT);
  end_ = std::chrono::steady_clock::now() + timeout_ * periods;
}

bool Transfer_Deadline::wait_limit(std::chrono::microseconds& limit) const
{
  if (unlimited_) {
    limit = std::chrono::hours(24);
    return true;
  }
  auto const left = std::chrono::duration_cast<std::chrono::microseconds>(
      end_ - std::chrono::steady_clock::now());
  limit = std::min(left, timeout_);
  return limit.count() > 0;
}

} // namespace fusioncompute
