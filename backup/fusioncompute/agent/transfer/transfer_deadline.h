#pragma once
// The limits of moving one whole message (header, payload or data): no wait without progress
// may last longer than the time-out, and the whole message must move within its deadline: the
// time-out, and one more time-out for every further 8 MiB. A peer that keeps a transfer barely
// moving, a byte within each time-out, cannot hold it for ever; a large write on a slow but
// moving link still completes. A zero time-out means no limit, as for the socket options.
#include <ace/Time_Value.h>

#include <chrono>
#include <cstddef>

namespace fusioncompute {

class Transfer_Deadline {
public:
  static constexpr size_t BYTES_PER_TIMEOUT = 8u << 20;

  Transfer_Deadline(const ACE_Time_Value& timeout, size_t bytes);

  bool unlimited() const { return unlimited_; }
  // How long the next wait may last: the time-out, or the time left when that is shorter (at
  // least 1 µs); false once the deadline has passed.
  bool wait_limit(std::chrono::microseconds& limit) const;

private:
  bool unlimited_;
  std::chrono::microseconds timeout_;
  std::chrono::steady_clock::time_point end_;
};

} // namespace fusioncompute
