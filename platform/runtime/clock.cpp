#include "platform/runtime/clock.h"


#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace qorv {

namespace {

// FC_TEST_PAUSE_DIVISOR (2..1000), set by the test suites only, shortens every pause by that
// factor: the integration tests run the real back-offs and polls of the plug-in and its peers,
// whose waits of whole seconds would otherwise make up most of their run time. Unset, a pause is
// what it says.
long pause_divisor()
{
  const char* const env = std::getenv("FC_TEST_PAUSE_DIVISOR");
  if (env == nullptr || *env == '\0')
    return 1;
  char* end = nullptr;
  const long d = std::strtol(env, &end, 10);
  return *end == '\0' && d >= 2 && d <= 1000 ? d : 1;
}

// Longest piece of a pause between two looks at its stop test.
const ACE_Time_Value stop_poll(1);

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
    static const long divisor = pause_divisor();
    const long long ns = (static_cast<long long>(d.sec()) * 1000000 + d.usec()) * 1000 / divisor;
    timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // Resume after a signal so that the whole pause is slept.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

  bool sleep_unless(const ACE_Time_Value& d, const std::function<bool()>& stop) override
  {
    ACE_Time_Value left = d;
    while (left > ACE_Time_Value::zero) {
      const ACE_Time_Value piece = left < stop_poll ? left : stop_poll;
      sleep(piece);
      left -= piece;
      if (left > ACE_Time_Value::zero && stop())
        return false;
    }
    return true;
  }
};

System_Clock system_clock;
std::atomic<Clock*> installed{&system_clock};

} // namespace

bool Clock::sleep_unless(const ACE_Time_Value& d, const std::function<bool()>&)
{
  sleep(d);
  return true;
}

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

bool sleep_unless(const ACE_Time_Value& d, const std::function<bool()>& stop)
{
  if (!stop) {
    clock().sleep(d);
    return true;
  }
  return clock().sleep_unless(d, stop);
}

} // namespace qorv
