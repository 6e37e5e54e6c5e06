#include "backup/qorv/countdown_timer.h"
#include "backup/qorv/exponential_backoff.h"
#include "testbed/fixtures/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <numeric>
#include <vector>

namespace {

std::vector<unsigned int> pauses_of(unsigned int slot, unsigned int retries, unsigned int cap)
{
  std::vector<unsigned int> out;
  for (unsigned int p : exponential_backoff(slot, retries, cap, false)) {
    out.push_back(p);
    if (out.size() > 100)
      break;  // a range that does not end fails the comparison below
  }
  return out;
}

TEST(Exponential_Backoff, pauses_double_from_the_slot_up_to_the_cap)
{
  struct Case {
    unsigned int slot, retries, cap;
    std::vector<unsigned int> pauses;
  };
  const unsigned int big = 1u << 31;
  const std::vector<Case> cases = {
      {1, 5, 0, {1, 2, 4, 8, 16}},         // cap 0: no cap
      {2, 6, 10, {2, 4, 8, 10, 10, 10}},
      {3, 4, 2, {2, 2, 2, 2}},             // a cap below the slot wins
      {0, 3, 5, {0, 0, 0}},                // no pause, but still three tries
      {5, 0, 60, {}},                      // no retries: an empty range
      {big, 3, 0, {big, UINT_MAX, UINT_MAX}},  // saturates instead of wrapping to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot << " retries " << c.retries << " cap "
                                    << c.cap);
    EXPECT_EQ(pauses_of(c.slot, c.retries, c.cap), c.pauses);
  }
}

TEST(Exponential_Backoff, cumulation_sums_the_pauses_stepped_past_and_reset_starts_over)
{
  Exponential_Backoff_Iterator it(1, 10, 6, false);
  unsigned long long sum = 0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(it.cumulation(), sum);
    sum += *it++;
  }
  EXPECT_EQ(it.cumulation(), 1u + 2 + 4 + 6 + 6);
  EXPECT_EQ(*it, 6u);
  it.reset();
  EXPECT_EQ(*it, 1u);
  EXPECT_EQ(it.cumulation(), 0u);

  Exponential_Backoff_Iterator late;
  late.init(3, 2, 0, false);
  EXPECT_EQ(*late, 3u);
}

TEST(Exponential_Backoff, equals_the_end_only_once_its_retries_are_used_up)
{
  const Exponential_Backoff_Iterator end;
  Exponential_Backoff_Iterator it(1, 2, 0, false);
  EXPECT_NE(it, end);
  ++it;
  EXPECT_NE(it, end);
  ++it;
  EXPECT_EQ(it, end);
  EXPECT_EQ(*it, 0u);
  ++it;  // stepping past the end stays there
  EXPECT_EQ(it, end);
  EXPECT_EQ(it.cumulation(), 3u);
}

TEST(Exponential_Backoff, jitter_draws_from_the_upper_half_of_each_pause)
{
  for (int round = 0; round < 50; ++round) {
    unsigned int full = 4;
    for (unsigned int p : exponential_backoff(4, 5, 40, true)) {
      EXPECT_GE(p, full - full / 2);
      EXPECT_LE(p, full);
      full = std::min(full * 2, 40u);
    }
  }
}

TEST(Exponential_Backoff, a_retry_loop_tries_once_per_pause_and_sleeps_after_each_failure)
{
  testbed::Fake_Clock fake;
  qorv::Scoped_Clock use(fake);
  int attempts = 0;
  bool connected = false;
  for (unsigned int pause : exponential_backoff(2, 3, 5, false)) {
    ++attempts;  // every attempt fails
    qorv::sleep_seconds(pause);
  }
  EXPECT_FALSE(connected);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(fake.sleep_seconds(), (std::vector<long>{2, 4, 5}));
}

struct Countdown_Run {
  std::vector<int> rounds;
  std::vector<long> sleeps;
  bool timed_out;
};

// Loops over countdown(timeout, max_interval) like a task poller; the body leaves at round
// `leave_at` (never when negative).
Countdown_Run run_countdown(time_t timeout, time_t max_interval, int leave_at)
{
  testbed::Fake_Clock fake;
  qorv::Scoped_Clock use(fake);
  Countdown_Run run{};
  Countdown_Timer timer = countdown(timeout, max_interval);
  for (int round : timer) {
    run.rounds.push_back(round);
    if (round == leave_at || run.rounds.size() > 1000)
      break;
  }
  run.sleeps = fake.sleep_seconds();
  run.timed_out = timer.has_timed_out();
  return run;
}

std::vector<int> rounds_upto(int n)
{
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(Countdown, runs_a_round_after_each_pause_until_the_pauses_would_pass_the_timeout)
{
  struct Case {
    time_t timeout, max_interval;
    int leave_at;
    std::vector<long> sleeps;
    int rounds;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      // 1+2+4+8+16+32+60+60+60 = 243; one more 60 would make 303.
      {300, 60, -1, {1, 2, 4, 8, 16, 32, 60, 60, 60}, 10, true},
      // max_interval 0 caps at the timeout; 1+2+4+8 = 15, the next 16 would make 31.
      {30, 0, -1, {1, 2, 4, 8}, 5, true},
      // Reaching the timeout exactly is still within it; the next pause (capped to 31) is not.
      {31, 0, -1, {1, 2, 4, 8, 16}, 6, true},
      {20, 3, -1, {1, 2, 3, 3, 3, 3, 3}, 8, true},
      {1, 0, -1, {1}, 2, true},
      // The body leaves: no further pause, and not timed out.
      {100, 3, 2, {1, 2}, 3, false},
      {10, 5, 0, {}, 1, false},
      // No budget: one round, no pause, never a loop that polls without sleeping.
      {0, 60, -1, {}, 1, true},
      {-5, 60, -1, {}, 1, true},
      {0, 0, -1, {}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "countdown(" << c.timeout << ", " << c.max_interval
                                    << "), leaving at " << c.leave_at);
    const Countdown_Run run = run_countdown(c.timeout, c.max_interval, c.leave_at);
    EXPECT_EQ(run.sleeps, c.sleeps);
    EXPECT_EQ(run.rounds, rounds_upto(c.rounds));
    EXPECT_EQ(run.timed_out, c.timed_out);
  }
}

TEST(Countdown, a_timed_out_timer_has_begin_equal_to_end)
{
  testbed::Fake_Clock fake;
  qorv::Scoped_Clock use(fake);
  Countdown_Timer timer = countdown(3, 0);
  EXPECT_TRUE(timer.begin() != timer.end());
  for (int round : timer)
    (void)round;
  EXPECT_TRUE(timer.has_timed_out());
  EXPECT_FALSE(timer.begin() != timer.end());
  EXPECT_EQ(fake.sleep_seconds(), (std::vector<long>{1, 2}));
}

// The system's clock: a countdown of an hour whose pauses reach a minute, canceled while it
// pauses. Every pause asks the cancel test at least once a second, so the loop ends within
// seconds (a hang guard only: uncut pauses would outlast it many times).
TEST(Countdown_Timer, a_cancel_cuts_a_pause_of_the_system_clock_short)
{
  std::atomic<int> asked{0};
  std::atomic<bool> cancel{false};
  auto rounds = std::async(std::launch::async, [&] {
    Countdown_Timer timer = countdown(3600, 60, [&] {
      ++asked;
      return cancel.load();
    });
    int n = 0;
    for (int round : timer) {
      n = round;
      if (cancel)
        break;
      if (round == 1)
        cancel = true;  // the job is canceled during the second pause (2 s)
    }
    return n;
  });
  ASSERT_EQ(rounds.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "hang: a pause did not look at its cancel";
  EXPECT_EQ(rounds.get(), 2);  // the round after the cut pause sees the cancel at once
  EXPECT_GE(asked.load(), 1);
}

// A test clock sleeps a pause whole, as before: the pauses and the rounds are the same with a
// cancel test that never answers true.
TEST(Countdown_Timer, a_cancel_test_that_stays_false_changes_nothing)
{
  testbed::Fake_Clock clock;
  const qorv::Scoped_Clock use(clock);
  Countdown_Timer timer = countdown(20, 5, [] { return false; });
  int rounds = 0;
  for (int round : timer)
    rounds = round;
  EXPECT_TRUE(timer.has_timed_out());
  EXPECT_EQ(clock.sleep_seconds(), (std::vector<long>{1, 2, 4, 5, 5}));
  EXPECT_EQ(rounds, 5);
}

} // namespace
