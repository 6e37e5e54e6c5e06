/*
 * Checks that ACE_Intrusive_Refcountable_T deletes its object exactly once, on the release of the
 * last reference. The first test has eight threads share one Session through
 * ACE_Intrusive_Auto_Ptr. The second releases a reference that was never taken, and copies an
 * object. The global deletions counter, bumped in the destructor, is the only evidence of a
 * deletion, so each test resets it first.
 */
#include "platform/runtime/intrusive_refcountable.h"

#include <gtest/gtest.h>

#include <ace/Intrusive_Auto_Ptr.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> deletions{0};

class Session : public ACE_Intrusive_Refcountable_T<Session, ACE_Thread_Mutex> {
public:
  ~Session() override { ++deletions; }
};

TEST(Intrusive_Refcount, the_last_release_deletes_exactly_once_across_threads)
{
  // Repeated for 50 rounds, because one round may not interleave the releases.
  for (int round = 0; round < 50; ++round) {
    deletions = 0;
    std::vector<ACE_Intrusive_Auto_Ptr<Session>> copies;
    {
      ACE_Intrusive_Auto_Ptr<Session> first(new Session);
      // After first goes out of scope, the eight copies hold the only references.
      for (int i = 0; i < 8; ++i)
        copies.push_back(first);
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& c : copies)
      threads.emplace_back([&go, p = std::move(c)]() mutable {
        while (!go.load())
          std::this_thread::yield();
        for (int i = 0; i < 100; ++i) {
          ACE_Intrusive_Auto_Ptr<Session> extra(p);  // take and drop more references meanwhile
        }
        // Each thread drops its reference explicitly; whichever drops last deletes the Session.
        p = ACE_Intrusive_Auto_Ptr<Session>();
      });
    // Only moved-from, empty pointers remain here, so clearing releases nothing.
    copies.clear();
    go = true;
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(deletions.load(), 1);
  }
}

TEST(Intrusive_Refcount, releasing_more_than_was_taken_deletes_nothing)
{
  deletions = 0;
  Session* const s = new Session;
  // Releasing at a count of zero neither deletes the object nor drives the count below zero.
  Session::intrusive_remove_ref(s);  // never taken
  EXPECT_EQ(deletions.load(), 0);
  EXPECT_EQ(s->refcount(), 0);
  Session::intrusive_add_ref(nullptr);
  Session::intrusive_remove_ref(nullptr);

  Session::intrusive_add_ref(s);
  // The copy starts at a count of zero; it is a stack object and is not deleted through the count.
  const Session copy(*s);  // a copy is a new object, held by nobody yet
  EXPECT_EQ(copy.refcount(), 0);
  // The count goes from 1 to 0 here, so s is deleted now.
  Session::intrusive_remove_ref(s);
  EXPECT_EQ(deletions.load(), 1);
}

} // namespace
