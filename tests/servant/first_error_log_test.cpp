// The reason a failed servant run gives: its first error that the run did not recover from.
// Withdrawing an attempt takes back only what was logged within it, on its own thread or a helper
// that adopted it; errors other threads log meanwhile stay.
#include "backup/fusioncompute/agent/servant/first_error_log.h"
#include "testbed/fixtures/log_capture.h"

#include <ace/Log_Msg.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace fusioncompute;

TEST(First_Error_Log, a_withdrawn_attempt_leaves_the_errors_of_other_threads)
{
  testbed::Log_Capture capture;
  First_Error_Log log;
  ASSERT_EQ(First_Error_Log::installed(), &log);
  std::promise<void> logged_in_attempt, other_logged;
  std::shared_future<void> other_done = other_logged.get_future().share();
  std::thread recovering([&] {
    const Error_Attempt look;
    ACE_ERROR((LM_ERROR, "the base snapshot does not answer\n"));
    logged_in_attempt.set_value();
    other_done.wait();  // another thread's error falls within this attempt's time
    ACE_ERROR((LM_ERROR, "the base set is unusable\n"));
    look.withdraw();
  });
  std::thread failing([&] {
    logged_in_attempt.get_future().wait();
    ACE_ERROR((LM_WARNING, "a warning is no reason\n"));
    ACE_ERROR((LM_ERROR, "No space left on device\n"));
    other_logged.set_value();
  });
  recovering.join();
  failing.join();
  EXPECT_EQ(log.first(), "No space left on device");
  // The log itself keeps every line.
  EXPECT_TRUE(capture.contains(LM_ERROR, "the base snapshot does not answer"));
  EXPECT_TRUE(capture.contains(LM_ERROR, "the base set is unusable"));
}

TEST(First_Error_Log, only_what_was_logged_within_the_attempt_goes)
{
  testbed::Log_Capture capture;
  First_Error_Log log;
  std::uint64_t id = 0;
  {
    const Error_Attempt outer;
    id = outer.id();
    {
      const Error_Attempt inner;
      ACE_ERROR((LM_ERROR, "inner\n"));
    }
    ACE_ERROR((LM_ERROR, "outer\n"));
  }
  ACE_ERROR((LM_ERROR, "after the attempt\n"));
  EXPECT_EQ(log.first(), "inner");
  // Withdrawn after it closed, from another thread: an enclosing attempt takes what nested in it.
  std::thread([id] { withdraw_errors(id); }).join();
  EXPECT_EQ(log.first(), "after the attempt");

}

TEST(First_Error_Log, errors_after_a_withdrawal_stay_in_every_log_that_saw_them)
{
  testbed::Log_Capture capture;
  First_Error_Log before;
  First_Error_Log after;  // installed over `before`, to which it passes every record
  {
    const Error_Attempt a;
    ACE_ERROR((LM_ERROR, "recovered\n"));
    a.withdraw();
    ACE_ERROR((LM_ERROR, "after the recovery\n"));
  }
  EXPECT_EQ(after.first(), "after the recovery");
  EXPECT_EQ(before.first(), "after the recovery");
}

TEST(First_Error_Log, a_helper_thread_that_adopted_the_attempt_is_withdrawn_with_it)
{
  testbed::Log_Capture capture;
  First_Error_Log log;
  {
    const Error_Attempt chunk;
    const auto read = with_open_attempts([](int n) {
      ACE_ERROR((LM_ERROR, "read %d dropped\n", n));
      return n;
    });
    EXPECT_EQ(std::async(std::launch::async, read, 7).get(), 7);
    chunk.withdraw();
  }
  // Outside the attempt's scope the helper counts to nothing.
  std::thread([] { ACE_ERROR((LM_ERROR, "a helper of nobody\n")); }).join();
  EXPECT_EQ(log.first(), "a helper of nobody");
  EXPECT_TRUE(capture.contains(LM_ERROR, "read 7 dropped"));
}

TEST(First_Error_Log, a_retried_task_withdraws_its_failed_attempts_when_one_succeeds)
{
  testbed::Log_Capture capture;
  First_Error_Log log;
  Retried_Attempts succeeding, failing;
  // Each attempt runs on whichever worker the scheduler hands the task to.
  const auto attempt = [](Retried_Attempts& task, const char* error, bool ok) {
    std::thread([&task, error, ok] {
      const Error_Attempt a;
      if (error != nullptr)
        ACE_ERROR((LM_ERROR, "%s\n", error));
      if (ok)
        task.succeeded();
      else
        task.failed(a);
    }).join();
  };
  attempt(succeeding, "pool write failed", false);
  attempt(failing, "CNA connection dropped", false);
  attempt(failing, "CNA connection dropped again", false);
  EXPECT_EQ(log.first(), "pool write failed");
  attempt(succeeding, nullptr, true);
  EXPECT_EQ(log.first(), "CNA connection dropped");
}

} // namespace
