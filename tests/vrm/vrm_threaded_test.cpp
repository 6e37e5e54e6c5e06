// One session shared by many threads, as the disk workers of a VM share theirs: the token runs
// stale again and again on an injected clock while VRM also drops it now and then; every request
// must go through, and renewals must not turn into one login per request.
#include "tests/vrm/vrm_fixture.h"

#include "platform/runtime/clock.h"
#include "testbed/fixtures/fake_clock.h"
#include "testbed/fixtures/log_capture.h"

#include <atomic>
#include <thread>

namespace vrm_test {
namespace {

using Threaded_Test = Vrm_Test;

TEST_F(Threaded_Test, requests_from_many_threads_while_the_token_expires)
{
  constexpr int THREADS = 8;
  constexpr int REQUESTS = 25;
  config(R"({"token_validity_ms": 40000})");
  testbed::Log_Capture cap;
  testbed::Fake_Clock clock;
  qorv::Scoped_Clock use(clock);
  auto vrm = session();
  // VRM drops the token on its side twice as well, far enough apart that no request meets both.
  for (int skip : {40, 150})
    fault(R"({"action": "expire_token", "method": "GET", "path": "/vms/", "skip": )" + std::to_string(skip) + "}");

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < REQUESTS; ++i) {
        json_spirit::Value vm;
        if (!vrm->get(VM_URI, vm, false) || str(vm, "name") != "vm1")
          failures.fetch_add(1);
        // Requests slide the token's expiry; a 10-second gap leaves it with 30 s: stale.
        if (i % 10 == 9)
          clock.advance(ACE_Time_Value(10));
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);

  size_t ok = 0;
  size_t refused = 0;
  for (const json_spirit::Value& e : requests("GET", "/vms/"))
    (at(e, "status").get_int() == 200 ? ok : refused) += 1;
  EXPECT_EQ(ok, static_cast<size_t>(THREADS * REQUESTS));
  // The injected refusals, plus requests that were in flight with a token another thread had
  // just replaced; each is sent once more and succeeds.
  EXPECT_GE(refused, 2u);
  // Each drop is met by every request that was out with the token, but logs in again once at
  // most (not at all when a renewal replaced the dropped token first).
  EXPECT_LE(cap.count("VRM refused the token of the session, logging in again."), 2u);
  const size_t logins = requests("POST", "^/service/session$").size();
  // The first login and at least one renewal: the clock moves 160 s past a 40 s validity. How
  // many more depends on how the threads interleave.
  EXPECT_GE(logins, 2u);
  // At most the first login, one renewal per gap (16) and one login per drop (2): not one per
  // thread or request.
  EXPECT_LE(logins, 1u + THREADS * 2 + 2);
  EXPECT_TRUE(vrm->logged_in());
}

} // namespace
} // namespace vrm_test
