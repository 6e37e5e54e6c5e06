#include "platform/runtime/clock.h"


#include <atomic>
#include <cerrno>
#include <ctime>

namespace qorv {

namespace {

class System_Clock : public Clock {
public:
  ACE_Time_Value now() const override
  {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ACE_Time_Value(ts.tv_sec, ts.tv_nsec / 1000);
  }

  void sleep(const ACE_Time_Value& d) override
  {
    if (d <= ACE_Time_Value::zero)
      return;
    timespec left{d.sec(), static_cast<long>(d.usec()) * 1000};
    // Resume after a signal so that the whole pause is slept.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

System_Clock system_clock;
std::atomic<Clock*> installed{&system_clock};

} // namespace

Clock& clock()
{
  return *installed.load(std::memory_order_acquire);
}

Clock* install_clock(Clock* c)
{
  return installed.exchange(c != nullptr ? c : &system_clock, std::memory_order_acq_rel);
}

void sleep_seconds(unsigned int seconds)
{
  if (seconds != 0)
    clock().sleep(ACE_Time_Value(static_cast<time_t>(seconds)));
}

} // namespace qorv
