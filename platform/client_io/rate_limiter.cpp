/*
 * Paces bytes by the time-of-day limits. limit_at picks the first entry that covers the local
 * second of day, and slice sizes the pieces callers pass. take reserves each piece in the budget
 * and sleeps until that piece's start time. A limit of 0, or no entry covering the time, lets
 * bytes through without touching the budget.
 */
#include "platform/client_io/rate_limiter.h"

#include "platform/runtime/clock.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace {

std::uint32_t second_of_day_now()
{
  const time_t t = std::time(nullptr);
  struct tm local;
  // A failed conversion counts as midnight.
  if (localtime_r(&t, &local) == nullptr)
    return 0;
  return static_cast<std::uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

} // namespace

Rate_Limiter::Rate_Limiter(Rate_Limits::Entries limits)
  : Rate_Limiter(std::move(limits), std::make_shared<client_io::Rate_Budget>())
{
}

Rate_Limiter::Rate_Limiter(Rate_Limits::Entries limits,
                           std::shared_ptr<client_io::Rate_Budget> budget)
  : limits_(std::move(limits)), budget_(std::move(budget))
{
  // budget_ is never null after construction, and take relies on that.
  if (!budget_)
    budget_ = std::make_shared<client_io::Rate_Budget>();
}

std::uint32_t Rate_Limiter::limit_at(std::uint32_t second_of_day) const
{
  for (const Rate_Control_Entry& e : limits_) {
    // Example: start 79200 and end 21600 cover 22:00 to 06:00, so 3600 is inside because it is
    // below end. Equal start and end cover no second at all.
    const bool inside = e.start_time <= e.end_time
                            ? second_of_day >= e.start_time && second_of_day < e.end_time
                            : second_of_day >= e.start_time || second_of_day < e.end_time;
    if (inside)
      return e.max_bytes_per_second;
  }
  return 0;
}

std::uint32_t Rate_Limiter::limit_now_() const
{
  return limits_.empty() ? 0 : limit_at(second_of_day_now());
}

std::uint64_t Rate_Limiter::slice() const
{
  const std::uint32_t rate = limit_now_();
  if (rate == 0)
    return 0;
  // Example: 5000 bytes per second gives 250, raised to 512; 1000000 bytes per second gives 50000.
  return std::max<std::uint64_t>(rate / slices_per_second, min_slice);
}

bool Rate_Limiter::take(std::uint64_t bytes, const std::function<bool()>& stop)
{
  if (bytes == 0)
    return true;
  const std::uint32_t rate = limit_now_();
  if (rate == 0)
    return true;
  // This is checked before reserving, so a caller already stopped charges nothing to the shared
  // budget.
  if (stop && stop()) {
    error_ = "stopped while waiting for the rate limit";
    return false;
  }
  qorv::Clock& clock = qorv::clock();
  ACE_Time_Value start;
  if (!budget_->reserve(bytes, rate, clock.now(), start, error_))
    return false;
  // The pause is cut into seconds, so that a cancel ends it within one.
  for (ACE_Time_Value now = clock.now(); now < start; now = clock.now()) {
    if (!qorv::sleep_unless(start - now, stop) || (stop && stop())) {
      error_ = "stopped while waiting for the rate limit";
      return false;
    }
  }
  return true;
}
