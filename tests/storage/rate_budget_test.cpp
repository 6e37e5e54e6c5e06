// One job's rate budget shared by threads and processes: every reservation moves the budget's
// next free time on by exactly its bytes' time, whoever makes it and however many make them at
// once, so the job's total keeps to its limit. Times are given, not read from a clock.
#include "platform/client_io/crc32c.h"
#include "platform/client_io/rate_budget.h"
#include "testbed/fixtures/planted_file.h"
#include "tests/storage/state_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using client_io::Rate_Budget;

constexpr std::uint32_t RATE = 1000000;    // bytes per second: a byte is a microsecond
constexpr std::uint64_t PIECE = 10000;     // 10 ms at RATE
const ACE_Time_Value T0(5000, 0);

std::int64_t usec(const ACE_Time_Value& t)
{
  return static_cast<std::int64_t>(t.sec()) * 1000000 + t.usec();
}

// Where the next reservation of the budget starts at T0 (-1 on failure).
std::int64_t next_start(const std::string& job, const std::string& run)
{
  std::string error;
  std::shared_ptr<Rate_Budget> b = Rate_Budget::shared(job, "dest", run, error);
  ACE_Time_Value start;
  if (!b || !b->reserve(1, RATE, T0, start, error)) {
    ADD_FAILURE() << error;
    return -1;
  }
  return usec(start) - usec(T0);
}

TEST(Rate_Budget, ThreadsOfOneProcessShareIt)
{
  const storage_test::State_Root root;
  constexpr int threads = 8, each = 200;
  std::vector<std::vector<std::int64_t>> starts(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t, &starts] {
      std::string error;
      // Each thread a connection of its own, as each chunk's writer is.
      std::shared_ptr<Rate_Budget> b = Rate_Budget::shared("job-t", "dest", "run", error);
      ASSERT_TRUE(b) << error;
      for (int i = 0; i < each; ++i) {
        ACE_Time_Value start;
        ASSERT_TRUE(b->reserve(PIECE, RATE, T0, start, error)) << error;
        starts[t].push_back(usec(start) - usec(T0));
      }
    });
  for (std::thread& t : pool)
    t.join();
  // The pieces line up one after the other: no two share a slot, none is lost.
  std::vector<std::int64_t> all;
  for (const auto& s : starts)
    all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * each));
  for (std::size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(all[i], static_cast<std::int64_t>(i * PIECE)) << i;
  EXPECT_EQ(next_start("job-t", "run"), static_cast<std::int64_t>(threads * each * PIECE));
}

TEST(Rate_Budget, ProcessesOfOneJobShareIt)
{
  const storage_test::State_Root root;
  constexpr int children = 4, each = 100;
  std::vector<pid_t> pids;
  for (int c = 0; c < children; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string error;
      std::shared_ptr<Rate_Budget> b = Rate_Budget::shared("job-p", "dest", "run", error);
      int bad = b ? 0 : 1;
      for (int i = 0; i < each && bad == 0; ++i) {
        ACE_Time_Value start;
        bad = b->reserve(PIECE, RATE, T0, start, error) ? 0 : 1;
      }
      ::_exit(bad);
    }
    pids.push_back(pid);
  }
  for (const pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(next_start("job-p", "run"), static_cast<std::int64_t>(children * each * PIECE));
}

// Writes a record of the documented layout into the budget's file.
void write_record(const std::string& path, const std::string& run, std::int64_t next_usec,
                  bool damage)
{
  unsigned char r[64] = {};
  std::memcpy(r, "ORBRATE1", 8);
  r[8] = 1;
  r[12] = 64;
  for (int i = 0; i < 8; ++i)
    r[16 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(next_usec) >> (8 * i));
  std::memcpy(r + 24, run.data(), run.size());
  const std::uint32_t crc = client_io::crc32c(0, r, 60);
  for (int i = 0; i < 4; ++i)
    r[60 + i] = static_cast<unsigned char>(crc >> (8 * i));
  if (damage)
    r[20] ^= 1;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::write(fd, r, sizeof r), 64);
  ::close(fd);
}

TEST(Rate_Budget, OnlyItsOwnRunsRecentRecordHolds)
{
  const storage_test::State_Root root;
  const std::int64_t t0 = usec(T0);
  struct Case {
    const char* name;
    const char* run;       // of the record found in the file
    std::int64_t next;     // its next free time
    bool damage;
    std::int64_t start;    // where this run's next reservation starts, after T0
  } cases[] = {
      {"this run, 2 s ahead", "run-b", t0 + 2000000, false, 2000000},
      {"this run, in the past", "run-b", t0 - 2000000, false, 0},
      {"another run", "run-a", t0 + 2000000, false, 0},
      {"damaged", "run-b", t0 + 2000000, true, 0},
      {"further ahead than any run reserves", "run-b", t0 + Rate_Budget::max_lead_usec + 1000000, false, 0},
      // The ends of the field, which no clock reaches; from the least one, even the distance
      // to now does not fit in 64 bits.
      {"the least 64-bit time", "run-b", std::numeric_limits<std::int64_t>::min(), false, 0},
      {"the greatest 64-bit time", "run-b", std::numeric_limits<std::int64_t>::max(), false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = "job-r" + std::to_string(++n);
    std::string error;
    ASSERT_FALSE(Rate_Budget::shared(job, "dest", "run-b", error) == nullptr) << error;  // makes the folder
    write_record(Rate_Budget::path_of(job, "dest"), c.run, c.next, c.damage);
    EXPECT_EQ(next_start(job, "run-b"), c.start);
  }
}

// Something else planted at the budget's file: refused by name, and the file a link points
// at is left as it was (a budget written there would overwrite its first 64 bytes).
TEST(Rate_Budget, OnlyAPlainFileOfItsOwnIsTaken)
{
  const storage_test::State_Root root;
  std::string error;
  ASSERT_TRUE(Rate_Budget::shared("job-folder", "dest", "run", error)) << error;  // makes the folder
  int n = 0;
  for (const testbed::Planted& p : testbed::planted_cases()) {
    SCOPED_TRACE(p.name);
    const std::string job = "job-l" + std::to_string(++n);
    const std::string at = Rate_Budget::path_of(job, "dest");
    const std::string outside = root.path() + "/outside";
    ASSERT_TRUE(testbed::plant(p.kind, at, outside));
    error.clear();
    const std::shared_ptr<Rate_Budget> b = Rate_Budget::shared(job, "dest", "run", error);
    EXPECT_FALSE(b);
    if (b) {
      ACE_Time_Value start;
      std::string ignored;
      b->reserve(PIECE, RATE, T0, start, ignored);  // what a writer taking it would do
    }
    EXPECT_NE(error.find("'" + at + "': it " + p.reason), std::string::npos) << error;
    EXPECT_EQ(testbed::file_bytes(outside), testbed::planted_outside_bytes(p.kind));
  }
}

TEST(Rate_Budget, AJobIdThatIsNoPlainNameIsRefused)
{
  const storage_test::State_Root root;
  for (const char* job : {"", "..", "a/b"}) {
    std::string error;
    EXPECT_FALSE(Rate_Budget::shared(job, "dest", "run", error)) << job;
    EXPECT_FALSE(error.empty());
  }
}

} // namespace
