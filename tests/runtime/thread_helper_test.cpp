#include "backup/qorv/thread_helper.h"

#include <gtest/gtest.h>

#include <ace/OS_NS_Thread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

// A gate that threads wait at until it is opened.
class Gate {
public:
  void open()
  {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait()
  {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return open_; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Job {
  Gate gate;
  std::promise<void> done;
  std::atomic<int> runs{0};
  void run()
  {
    ++runs;
    gate.wait();
    done.set_value();
  }
};

const long kDetached = THR_NEW_LWP | THR_DETACHED | THR_INHERIT_SCHED;
const long kJoinable = THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED;

TEST(Thread_Helper, a_detached_start_returns_at_once_and_the_helper_may_go)
{
  Job job;
  std::future<void> done = job.done.get_future();
  // The helper is gone before the job is let go: its destructor must not wait for the thread.
  std::future<int> started = std::async(std::launch::async, [&] {
    Thread_Helper helper(kDetached, ACE_DEFAULT_THREAD_PRIORITY);
    const int r = helper.spawn(&Job::run, &job);
    EXPECT_FALSE(helper.exists());  // a detached thread is not kept
    return r;
  });
  // Bounded so that a destructor that waits fails the test instead of hanging it.
  ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_GE(started.get(), 0);
  job.gate.open();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(job.runs.load(), 1);
}

TEST(Thread_Helper, one_joinable_thread_at_a_time)
{
  Job first;
  Thread_Helper helper(kJoinable, ACE_DEFAULT_THREAD_PRIORITY);
  ASSERT_GE(helper.spawn(&Job::run, &first), 0);
  EXPECT_TRUE(helper.exists());
  EXPECT_TRUE(helper.running());

  Job second;
  EXPECT_EQ(helper.spawn(&Job::run, &second), -1);
  EXPECT_EQ(second.runs.load(), 0);

  first.gate.open();
  helper.join();
  EXPECT_FALSE(helper.exists());
  EXPECT_FALSE(helper.running());
  EXPECT_EQ(first.runs.load(), 1);

  second.gate.open();
  ASSERT_GE(helper.spawn(&Job::run, &second), 0);
  helper.join();
  EXPECT_EQ(second.runs.load(), 1);
}

// Lets its job go from its own destructor, which runs before the helper's: the helper's
// destructor then has a thread to wait for.
class Releasing_Helper : public Thread_Helper {
public:
  Releasing_Helper(Gate& gate) : Thread_Helper(kJoinable, ACE_DEFAULT_THREAD_PRIORITY), gate_(gate) {}
  ~Releasing_Helper() override { gate_.open(); }

  void handle_starting() override
  {
    starting_thread = ACE_OS::thr_self();
    starting_seen = true;
  }

  ACE_thread_t starting_thread{};
  std::atomic<bool> starting_seen{false};

private:
  Gate& gate_;
};

TEST(Thread_Helper, handle_starting_runs_first_and_the_destructor_joins)
{
  Gate gate;
  std::atomic<bool> finished{false};
  {
    Releasing_Helper helper(gate);
    ASSERT_GE(helper.spawn([&] {
      gate.wait();
      for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
      finished = true;
    }), 0);
    EXPECT_TRUE(helper.starting_seen.load());  // before spawn returned
    EXPECT_FALSE(ACE_OS::thr_equal(helper.starting_thread, ACE_OS::thr_self()));
  }
  EXPECT_TRUE(finished.load());
}

} // namespace
