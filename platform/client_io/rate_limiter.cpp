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
  if (localtime_r(&t, &local) == nullptr)
    return 0;
  return static_cast<std::uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

double seconds_of(const ACE_Time_Value& d)
{
  return static_cast<double>(d.sec()) + static_cast<double>(d.usec()) / 1e6;
}

} // namespace

Rate_Limiter::Rate_Limiter(Rate_Limits::Entries limits) : limits_(std::move(limits)) {}

std::uint32_t Rate_Limiter::limit_at(std::uint32_t second_of_day) const
{
  for (const Rate_Control_Entry& e : limits_) {
    const bool inside = e.start_time <= e.end_time
                            ? second_of_day >= e.start_time && second_of_day < e.end_time
                            : second_of_day >= e.start_time || second_of_day < e.end_time;
    if (inside)
      return e.max_bytes_per_second;
  }
  return 0;
}

void Rate_Limiter::take(std::uint64_t bytes)
{
  if (limits_.empty() || bytes == 0)
    return;
  const std::uint32_t rate = limit_at(second_of_day_now());
  if (rate == 0)
    return;
  qorv::Clock& clock = qorv::clock();
  const ACE_Time_Value now = clock.now();
  if (!started_) {
    started_ = true;
    tokens_ = rate;  // a full bucket: one second of bytes at once
  } else {
    tokens_ = std::min<double>(rate, tokens_ + seconds_of(now - last_) * rate);
  }
  last_ = now;
  tokens_ -= static_cast<double>(bytes);
  if (tokens_ >= 0)
    return;
  // Wait until the debt is paid; the refill then starts from the end of the wait.
  const double wait = -tokens_ / rate;
  ACE_Time_Value d;
  d.set(wait);
  clock.sleep(d);
  last_ = now + d;
  tokens_ = 0;
}
