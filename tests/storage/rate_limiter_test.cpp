// The pool's rate limits: which limit is in force at a time of day, the waits they ask for on a
// fake clock (no real time passes), for writes and reads, across connections of one job, and a
// cancel that ends a wait.
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/rate_limiter.h"
#include "testbed/fixtures/fake_clock.h"
#include "tests/storage/state_root.h"
#include "tests/storage/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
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

TEST(Rate_Limiter, TakesWaitForTheBytesBeforeThem)
{
  // Bytes taken in pieces, and the seconds the limit makes them wait in all: each take starts
  // once the bytes before it have had their time; nothing is banked, nothing is granted ahead.
  struct Case {
    std::uint32_t limit;
    std::vector<std::uint64_t> takes;
    double waited;
  };
  const Case cases[] = {
      {MiB, {MiB}, 0},                                   // the first take goes at once
      {MiB, {MiB, MiB, MiB, MiB}, 3},
      {MiB, {8 * MiB, MiB}, 8},                          // the next waits for a large one whole
      {1000, {500, 500, 1000, 250}, 2},
      {0, {8 * MiB, 8 * MiB}, 0},                        // 0: no limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    testbed::Fake_Clock clock;
    const qorv::Scoped_Clock use(clock);
    Rate_Limiter limiter(all_day(c.limit));
    for (std::uint64_t n : c.takes)
      EXPECT_TRUE(limiter.take(n));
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
  // 10 MiB at 2 MiB/s from the first byte: no second of allowance up front. The writes go in
  // slices of a twentieth of a second; the last one starts a slice before the end.
  EXPECT_NEAR(slept_seconds(clock), 5.0, 0.06);
  EXPECT_GE(clock.sleeps().size(), 100u);
}

TEST(Rate_Limiter, ImagesInTurnAndRetriesOfOneJobDrawOnOneBudget)
{
  // Eight 1 MiB images one after the other (a retry is just another connection), each through
  // a connection of its own, under a 4 MiB/s limit: 2 s in all, never a fresh allowance per
  // image.
  const storage_test::State_Root root;
  const std::string pool = root.path() + "/pool";
  ASSERT_EQ(::mkdir(pool.c_str(), 0750), 0);
  testbed::Fake_Clock clock;
  const qorv::Scoped_Clock use(clock);
  Client_IO_Base::Options opts;
  opts.rate_limits.dest_rate_limits = all_day(4 * MiB);
  opts.rate_budget = "nightly";
  opts.rate_budget_run = "run-1";
  std::vector<char> data(MiB, 'x');
  for (int i = 0; i < 8; ++i) {
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(pool, opts)) << io.error_text();
    ASSERT_TRUE(io.open("h/" + std::to_string(i) + ".img", Client_IO::OPEN_WRITE, 0, 0));
    struct iovec v = {data.data(), data.size()};
    ASSERT_TRUE(io.write(&v, 1)) << io.error_text();
    io.seal();
    ASSERT_TRUE(io.close()) << io.error_text();
  }
  EXPECT_NEAR(slept_seconds(clock), 2.0, 0.06);
  struct stat st;
  const std::string budget = client_io::Rate_Budget::path_of("nightly", "dest");
  EXPECT_EQ(budget.compare(0, root.path().size(), root.path()), 0) << budget;
  EXPECT_EQ(::stat(budget.c_str(), &st), 0)
      << "the budget is shared through the agent's state folder";
}

TEST(Rate_Limiter, ThePoolHoldsItsReadsToTheSourceLimits)
{
  storage_test::Temp_Dir dir;
  const std::string pool = dir.path() + "/pool";
  ASSERT_EQ(::mkdir(pool.c_str(), 0750), 0);
  std::vector<char> data(4 * MiB, 'r');
  {
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(pool, Client_IO_Base::Options()));
    ASSERT_TRUE(io.open("h/source.img", Client_IO::OPEN_WRITE, 0, 0));
    struct iovec v = {data.data(), data.size()};
    ASSERT_TRUE(io.write(&v, 1));
    io.seal();
    ASSERT_TRUE(io.close()) << io.error_text();
  }
  testbed::Fake_Clock clock;
  const qorv::Scoped_Clock use(clock);
  Client_IO_Base::Options opts;
  opts.rate_limits.src_rate_limits = all_day(MiB);
  opts.rate_limits.dest_rate_limits = all_day(1);  // writes' limits do not hold reads
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool, opts)) << io.error_text();
  ASSERT_TRUE(io.open("h/source.img", Client_IO::OPEN_READ, 0, 0)) << io.error_text();
  std::vector<char> back(MiB);
  for (std::uint64_t at = 0; at < data.size(); at += back.size())
    ASSERT_EQ(io.read_at(back.data(), back.size(), at), static_cast<ssize_t>(back.size()));
  EXPECT_NEAR(slept_seconds(clock), 4.0, 0.06);
}

TEST(Rate_Limiter, ACancelEndsTheWait)
{
  testbed::Fake_Clock clock;
  const qorv::Scoped_Clock use(clock);
  bool cancel = false;
  const std::function<bool()> stop = [&cancel] { return cancel; };

  // Canceled while it waits: the take fails, and says why.
  Rate_Limiter limiter(all_day(1000));
  ASSERT_TRUE(limiter.take(1000, stop));
  clock.on_sleep([&cancel](const ACE_Time_Value&) { cancel = true; });
  EXPECT_FALSE(limiter.take(1000, stop));
  EXPECT_EQ(limiter.error_text(), "stopped while waiting for the rate limit");
  // Canceled already: no wait at all.
  const std::size_t sleeps = clock.sleeps().size();
  EXPECT_FALSE(limiter.take(1, stop));
  EXPECT_EQ(clock.sleeps().size(), sleeps);

  // A pool write waiting for the limit fails, and its image is discarded.
  cancel = false;
  storage_test::Temp_Dir dir;
  Client_IO_Base::Options opts;
  opts.rate_limits.dest_rate_limits = all_day(1024);
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(dir.path(), opts)) << io.error_text();
  io.set_cancel(stop);
  ASSERT_TRUE(io.open("h/canceled.img", Client_IO::OPEN_WRITE, 0, 0));
  std::vector<char> data(MiB, 'c');
  struct iovec v = {data.data(), data.size()};
  EXPECT_FALSE(io.write(&v, 1));
  EXPECT_NE(std::string(io.error_text()).find("stopped while waiting for the rate limit"),
            std::string::npos) << io.error_text();
  io.seal();
  EXPECT_FALSE(io.close());
  struct stat st;
  EXPECT_NE(::stat((dir.path() + "/h/canceled.img").c_str(), &st), 0);
}

TEST(Rate_Limiter, ACancelEndsARealWaitWithinSeconds)
{
  // The system's clock: a wait of ten minutes, canceled after its first pieces. (A hang guard
  // only: an uncut wait would outlast it.)
  Rate_Limiter limiter(all_day(1000));
  ASSERT_TRUE(limiter.take(600000));
  std::atomic<int> asked{0};
  auto waited = std::async(std::launch::async, [&] {
    return limiter.take(1000, [&asked] { return ++asked >= 3; });
  });
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "hang: the wait did not look at its cancel";
  EXPECT_FALSE(waited.get());
  EXPECT_GE(asked.load(), 3);
}

} // namespace
