/*
 * Tests Countdown_Latch, a counter whose countdown() runs a callback on the step that reaches zero
 * and returns that callback's result, and returns true on every other step. On destruction the
 * latch runs the callback for outstanding work if asked to at construction. It logs an emergency
 * message when the count is below zero, or above zero without that request. Log output is captured
 * with testbed::Log_Capture, and a threaded test checks that concurrent countdowns fire the
 * callback once.
 */
#include "backup/qorv/countdown_latch.h"
#include "testbed/fixtures/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Countdown_Latch, the_countdown_that_reaches_zero_runs_the_callback_and_returns_its_result)
{
  int runs = 0;
  // Starts at 3; the third countdown reaches zero and returns the callback's false.
  Countdown_Latch latch(3, [&] { ++runs; return false; }, false);
  EXPECT_TRUE(latch.countdown());
  EXPECT_TRUE(latch.countdown());
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(latch.countdown());
  EXPECT_EQ(runs, 1);
  testbed::Log_Capture log;  // the extra countdown leaves -1, which the destructor reports
  // A fourth countdown runs nothing more and returns true.
  EXPECT_TRUE(latch.countdown());
  EXPECT_EQ(runs, 1);

  // With a null callback, the countdown that reaches zero returns true.
  Countdown_Latch bare(1, nullptr, false);
  EXPECT_TRUE(bare.countdown());
}

TEST(Countdown_Latch, destruction_completes_or_reports_outstanding_work)
{
  struct Case {
    const char* what;
    int64_t count;
    bool invoke_on_destruction;
    int countdowns;
    int callbacks;  // in all, countdowns and destructor
    bool message;
    const char* value;  // the count the message reports
  };
  // The destructor runs the callback only when the count is still above zero and
  // invoke_on_destruction is set. A count below zero is logged whatever the flag, and 0 triggers
  // neither.
  const std::vector<Case> cases = {
      {"outstanding, invoke", 2, true, 1, 1, false, ""},
      {"outstanding, no invoke", 2, false, 1, 0, true, "1"},
      {"completed", 2, false, 2, 1, false, ""},
      {"completed, invoke", 2, true, 2, 1, false, ""},
      {"never started, invoke", 0, true, 0, 0, false, ""},
      {"counted down too often", 1, false, 2, 1, true, "-1"},
      {"counted down too often, invoke", 1, true, 3, 1, true, "-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testbed::Log_Capture log;
    int callbacks = 0;
    {
      std::optional<Countdown_Latch> latch;
      // The block ends the latch's life, running its destructor, before callbacks and log lines
      // are checked.
      latch.emplace(c.count, [&] { ++callbacks; return true; }, c.invoke_on_destruction);
      for (int i = 0; i < c.countdowns; ++i)
        latch->countdown();
      // count() goes below zero with extra countdowns: 1 minus 3 gives -2.
      EXPECT_EQ(latch->count(), c.count - c.countdowns);
    }
    EXPECT_EQ(callbacks, c.callbacks);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.message ? 1u : 0u);
    if (c.message) {
      EXPECT_EQ(lines[0].priority, LM_EMERGENCY);
      const std::string first = lines[0].text.substr(0, lines[0].text.find('\n'));
      // The counter renders as its type and address; the literal bound renders as nothing:
      // "Unexpected error in <file>:<line>, count_(<type>(0x<address>)) != 0:"
      EXPECT_EQ(first.rfind("Unexpected error in ", 0), 0u) << first;
      EXPECT_NE(first.find("countdown_latch.cpp:"), std::string::npos) << first;
      // The part after the first ", " must start with "count_(" and end with ")) != 0:".
      const std::string tail = first.substr(first.find(", ") + 2);
      EXPECT_EQ(tail.rfind("count_(", 0), 0u) << tail;
      EXPECT_NE(tail.find("(0x"), std::string::npos) << tail;
      const std::string end = ")) != 0:";
      ASSERT_GE(tail.size(), end.size());
      EXPECT_EQ(tail.substr(tail.size() - end.size()), end) << tail;
    }
  }
}

TEST(Countdown_Latch, many_threads_counting_down_run_the_callback_exactly_once)
{
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> runs{0};
    std::atomic<int> false_results{0};
    std::atomic<bool> go{false};
    // 8 threads times 50 countdowns make 400, so the count reaches exactly zero. 20 rounds repeat
    // the race.
    Countdown_Latch latch(kThreads * kPerThread, [&] { ++runs; return false; }, false);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
      workers.emplace_back([&] {
        // Each thread spins until go is set, so all start counting down at nearly the same moment.
        while (!go.load())
          std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i)
          if (!latch.countdown())
            ++false_results;
      });
    go = true;
    for (std::thread& w : workers)
      w.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(false_results.load(), 1);  // only the thread that finished sees the callback's result
    // The count ends at 0 with no step lost or doubled.
    EXPECT_EQ(latch.count(), 0);
  }
}

} // namespace
