// The pool's rate limits: which limit is in force at a time of day, and the waits a token bucket
// asks for, on a fake clock (no real time passes).
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/rate_limiter.h"
#include "testbed/fixtures/fake_clock.h"
#include "tests/storage/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/uio.h>

#include <string>
#include <vector>

namespace {

constexpr std::uint32_t MiB = 1u << 20;

double slept_seconds(const testbed::Fake_Clock& clock)
{
  double s = 0;
  for (const ACE_Time_Value& d : clock.sleeps())
    s += static_cast<double>(d.sec()) + static_cast<double>(d.usec()) / 1e6;
  return s;
}

Rate_Limits::Entries all_day(std::uint32_t bytes_per_second)
{
  Rate_Control_Entry e;
  e.start_time = 0;
  e.end_time = 86400;
  e.max_bytes_per_second = bytes_per_second;
  return {e};
}

TEST(Rate_Limiter, TheLimitInForceDependsOnTheTimeOfDay)
{
  Rate_Limits::Entries limits(3);
  limits[0] = {3600, 7200, 1000};   // 01:00 to 02:00
  limits[1] = {79200, 3600, 500};   // 22:00 over midnight to 01:00
  limits[2] = {7200, 10800, 0};     // 02:00 to 03:00: no limit
  const Rate_Limiter limiter(limits);
  struct Case {
    std::uint32_t second;
    std::uint32_t limit;
  };
  const Case cases[] = {{3600, 1000}, {7199, 1000}, {7200, 0}, {79199, 0}, {79200, 500},
                        {86399, 500}, {0, 500},     {3599, 500}, {10800, 0}, {50000, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(limiter.limit_at(c.second), c.limit) << c.second;
}

TEST(Rate_Limiter, WritesWaitForTheBytesBeyondTheBucket)
{
  // Bytes taken in pieces, and the seconds the bucket (one second of bytes, full at first)
  // makes them wait in all.
  struct Case {
    std::uint32_t limit;
    std::vector<std::uint64_t> takes;
    double waited;
  };
  const Case cases[] = {
      {MiB, {MiB}, 0},                                   // the first second passes at once
      {MiB, {MiB, MiB, MiB, MiB}, 3},
      {MiB, {8 * MiB}, 7},                               // one large write waits it out whole
      {1000, {500, 500, 1000, 250}, 1.25},
      {0, {8 * MiB, 8 * MiB}, 0},                        // 0: no limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    testbed::Fake_Clock clock;
    const qorv::Scoped_Clock use(clock);
    Rate_Limiter limiter(all_day(c.limit));
    for (std::uint64_t n : c.takes)
      limiter.take(n);
    EXPECT_NEAR(slept_seconds(clock), c.waited, 0.001);
  }
}

TEST(Rate_Limiter, ThePoolHoldsItsWritesToTheDestinationLimits)
{
  storage_test::Temp_Dir dir;
  const std::string pool = dir.path() + "/pool";
  ASSERT_EQ(::mkdir(pool.c_str(), 0750), 0);
  testbed::Fake_Clock clock;
  const qorv::Scoped_Clock use(clock);
  Client_IO_Base::Options opts;
  opts.rate_limits.dest_rate_limits = all_day(2 * MiB);
  opts.rate_limits.src_rate_limits = all_day(1);  // reads' limits do not hold writes
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool, opts)) << io.error_text();
  ASSERT_TRUE(io.open("h/limited.img", Client_IO::OPEN_WRITE, 0, 0)) << io.error_text();
  std::vector<char> data(MiB, 'x');
  for (int i = 0; i < 10; ++i) {
    struct iovec v = {data.data(), data.size()};
    ASSERT_TRUE(io.write(&v, 1)) << io.error_text();
  }
  // 10 MiB at 2 MiB/s, the first 2 MiB at once.
  EXPECT_NEAR(slept_seconds(clock), 4.0, 0.001);
}

} // namespace
