// The overlap of a chunk's reading with its writing: the restore's write pipeline and the
// backup's read-ahead, over bytes in memory.
#include "backup/fusioncompute/agent/servant/chunk_restore.h"
#include "backup/fusioncompute/agent/servant/read_ahead.h"
#include "backup/fusioncompute/agent/servant/write_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace fusioncompute;

const std::uint64_t KiB = 1024;

std::string random_bytes(std::size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>(gen());
  return s;
}

// ---- Write_Pipeline ----------------------------------------------------------------------------

struct Written {
  std::uint64_t offset;
  std::string bytes;
};

// One stream through a pipeline over store; the caller reuses one buffer for every range, as
// the image reader does: a range must be copied before put returns.
void stream_and_check(Write_Pipeline::Buffers& store, unsigned seed)
{
  const std::string data = random_bytes(640 * KiB, seed);
  std::vector<Written> seen;
  Write_Pipeline p([&](const char* b, std::uint64_t n, off64_t off) {
    seen.push_back(Written{static_cast<std::uint64_t>(off), std::string(b, n)});
    return true;
  }, 2, store);
  std::vector<char> reused;
  std::vector<Written> want;
  std::mt19937 gen(seed);
  for (std::uint64_t at = 0; at < data.size();) {
    const std::uint64_t n = std::min<std::uint64_t>(1 + gen() % (96 * KiB), data.size() - at);
    reused.assign(data.begin() + at, data.begin() + at + n);
    // Ranges go out of disk order (later sets, pieces of other windows): the sink sees put order.
    const std::uint64_t off = (at * 7) % (1u << 30);
    ASSERT_TRUE(p.put(reused.data(), n, static_cast<off64_t>(off)));
    want.push_back(Written{off, data.substr(at, n)});
    std::fill(reused.begin(), reused.end(), '\xee');
    at += n;
  }
  ASSERT_TRUE(p.finish());
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].offset, want[i].offset) << i;
    EXPECT_TRUE(seen[i].bytes == want[i].bytes) << "range " << i;
  }
}

TEST(Write_Pipeline, RangesReachTheSinkInOrderWithTheBytesOfTheirPut)
{
  // The second stream reuses the first one's buffers (the chunks of one disk do).
  Write_Pipeline::Buffers store;
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    stream_and_check(store, seed);
  }
  EXPECT_EQ(store.size(), 2u);
}

TEST(Write_Pipeline, AFailedWriteFailsTheStreamAndNothingAfterItIsWritten)
{
  struct Case {
    int ranges;
    int fail_at;
    std::size_t buffers;
  };
  const Case cases[] = {{10, 0, 2}, {10, 4, 2}, {10, 9, 2}, {10, 4, 1}, {10, 4, 4}, {1, 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("fail at " + std::to_string(c.fail_at) + " of " + std::to_string(c.ranges) +
                 ", buffers " + std::to_string(c.buffers));
    std::vector<std::uint64_t> seen;
    Write_Pipeline::Buffers store;
    Write_Pipeline p([&](const char*, std::uint64_t, off64_t off) {
      seen.push_back(static_cast<std::uint64_t>(off));
      return static_cast<int>(seen.size()) - 1 != c.fail_at;
    }, c.buffers, store);
    const std::string range(4 * KiB, 'x');
    int refused = 0;
    for (int i = 0; i < c.ranges; ++i)
      if (!p.put(range.data(), range.size(), static_cast<off64_t>(i) * 4096))
        ++refused;
    EXPECT_FALSE(p.finish());
    EXPECT_FALSE(p.put(range.data(), range.size(), 0)) << "a put after the end";
    // The failed range is the last one the sink saw; those before it went out in order.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.fail_at) + 1);
    for (std::size_t i = 0; i < seen.size(); ++i)
      EXPECT_EQ(seen[i], i * 4096);
    // Puts after the failure became known were refused, never queued behind it.
    EXPECT_LE(c.ranges - refused, c.fail_at + 1 + static_cast<int>(c.buffers));
  }
}

TEST(Write_Pipeline, EmptyStreamAndDropWithoutFinish)
{
  int calls = 0;
  Write_Pipeline::Buffers store;
  {
    Write_Pipeline p([&](const char*, std::uint64_t, off64_t) { return ++calls, true; }, 2, store);
    EXPECT_TRUE(p.finish());
  }
  EXPECT_EQ(calls, 0);
  // Given up by its caller (a damaged image): the destructor returns, whatever is queued.
  {
    Write_Pipeline p([&](const char*, std::uint64_t, off64_t) { return ++calls, true; }, 2, store);
    const std::string range(KiB, 'y');
    ASSERT_TRUE(p.put(range.data(), range.size(), 0));
    ASSERT_TRUE(p.put(range.data(), range.size(), 1024));
  }
  EXPECT_LE(calls, 2);
}

// ---- Zeros left out of a write -----------------------------------------------------------------

// Ranges as text: '.' a zero byte, any other character that byte. Units of 4 bytes, so each case
// shows where the cuts fall; what is written, put on zeros, must give the range back.
TEST(Write_Data_Runs, WritesEveryPartWithDataAndOnlyThose)
{
  struct Row {
    const char* name;
    std::uint64_t offset;
    const char* bytes;
    std::vector<Written> writes;
  };
  const std::vector<Row> rows = {
    {"only zeros", 0, "............", {}},
    {"no zeros", 8, "abcdefgh", {{8, "abcdefgh"}}},
    {"zero units between data", 0, "ab......c..d", {{0, "ab.."}, {8, "c..d"}}},
    {"neighbouring units joined", 0, "...ab.......", {{0, "...ab..."}}},
    {"the last byte of a unit", 4, "...x....", {{4, "...x"}}},
    // The cuts are the disk's, not the range's: a range from offset 2 ends its first unit at 4.
    {"starts inside a unit", 2, "..x.....yz", {{4, "x.....yz"}}},
    {"starts inside a unit, data first", 2, "x.........", {{2, "x."}}},
    {"shorter than a unit", 5, ".q", {{5, ".q"}}},
    {"shorter than a unit, zeros", 5, "..", {}},
    {"empty", 3, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string in(row.bytes);
    for (char& c : in)
      if (c == '.')
        c = '\0';
    std::vector<Written> seen;
    std::uint64_t skipped = 99;
    ASSERT_TRUE(write_data_runs(in.data(), in.size(), row.offset, 4,
                                [&](const char* b, std::uint64_t n, std::uint64_t at) {
                                  seen.push_back(Written{at, std::string(b, n)});
                                  return true;
                                },
                                &skipped));
    std::string disk(in.size(), '\0');
    std::uint64_t written = 0;
    for (const Written& w : seen) {
      ASSERT_GE(w.offset, row.offset);
      ASSERT_LE(w.offset - row.offset + w.bytes.size(), disk.size());
      disk.replace(w.offset - row.offset, w.bytes.size(), w.bytes);
      written += w.bytes.size();
    }
    EXPECT_TRUE(disk == in) << "zeros plus the writes are not the range";
    EXPECT_EQ(skipped, in.size() - written);
    ASSERT_EQ(seen.size(), row.writes.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      std::string want = row.writes[i].bytes;
      for (char& c : want)
        if (c == '.')
          c = '\0';
      EXPECT_EQ(seen[i].offset, row.writes[i].offset) << i;
      EXPECT_TRUE(seen[i].bytes == want) << i;
    }
  }
}

TEST(Write_Data_Runs, AFailedWriteStopsTheRange)
{
  // Data, zeros, data, zeros, data: the second write fails, the third is never asked for.
  std::string in(5 * ZERO_UNIT, '\0');
  for (int u : {0, 2, 4})
    in[u * ZERO_UNIT + 17] = 'x';
  int calls = 0;
  EXPECT_FALSE(write_data_runs(in.data(), in.size(), 0, ZERO_UNIT,
                               [&](const char*, std::uint64_t, std::uint64_t) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST(Write_Data_Runs, AllZerosLooksAtEveryByte)
{
  // Data at each place of a 64-byte block and in the tail after the last whole block.
  for (std::size_t n : {1u, 63u, 64u, 65u, 200u}) {
    std::string b(n, '\0');
    EXPECT_TRUE(all_zeros(b.data(), n)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      b[at] = '\x80';
      EXPECT_FALSE(all_zeros(b.data(), n)) << n << " at " << at;
      b[at] = '\0';
    }
  }
}

// ---- Read_Ahead --------------------------------------------------------------------------------

struct Range {
  std::uint64_t offset;
  std::uint64_t length;
};

// A disk in memory that counts its reads, checks that no two overlap in time and can fail or
// answer short at one read.
struct Memory_Source {
  explicit Memory_Source(std::size_t size) : bytes(random_bytes(size, 3)) {}

  ssize_t operator()(void* buf, std::uint64_t len, std::uint64_t offset)
  {
    if (inside.fetch_add(1) != 0)
      overlapped = true;
    const int n = calls.fetch_add(1);
    ssize_t r;
    if (n == fail_at)
      r = -EIO;
    else if (offset >= bytes.size())
      r = -EINVAL;
    else {
      std::uint64_t got = std::min<std::uint64_t>(len, bytes.size() - offset);
      if (n == short_at && got > 1)
        got /= 2;
      std::memcpy(buf, bytes.data() + offset, got);
      r = static_cast<ssize_t>(got);
    }
    inside.fetch_sub(1);
    {
      std::lock_guard<std::mutex> g(lock);
      done = calls.load();
    }
    cond.notify_all();
    return r;
  }

  // Hang guard only: waits until the source answered n reads.
  bool wait_reads(int n)
  {
    std::unique_lock<std::mutex> g(lock);
    return cond.wait_for(g, std::chrono::seconds(30), [&] { return done >= n; });
  }

  std::string bytes;
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int fail_at = -1;
  int short_at = -1;
  std::mutex lock;
  std::condition_variable cond;
  int done = 0;
};

Read_Ahead::Source source_of(Memory_Source& m)
{
  return [&m](void* b, std::uint64_t n, std::uint64_t off) { return m(b, n, off); };
}

TEST(Read_Ahead, PlanCutsEachRangeIntoUnitsAndSkipsEmptyOnes)
{
  const std::vector<Range> ranges = {{0, 10}, {100, 0}, {200, 4}, {300, 9}};
  const std::vector<Read_Ahead::Piece> p = Read_Ahead::plan(ranges, 4);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
    {0, 4}, {4, 4}, {8, 2}, {200, 4}, {300, 4}, {304, 4}, {308, 1}};
  ASSERT_EQ(p.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(p[i].offset, want[i].first) << i;
    EXPECT_EQ(p[i].length, want[i].second) << i;
  }
  EXPECT_TRUE(Read_Ahead::plan(ranges, 0).empty());
}

TEST(Read_Ahead, ReadsAlongThePlanAnswerTheDisksBytesOnceEach)
{
  Memory_Source m(1 << 20);
  const std::vector<Range> ranges = {{0, 200 * KiB}, {512 * KiB, 64 * KiB}, {700 * KiB, 300 * KiB}};
  const std::vector<Read_Ahead::Piece> plan = Read_Ahead::plan(ranges, 64 * KiB);
  Read_Ahead r(source_of(m), plan, 2);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    void* out = nullptr;
    // The image writer asks for a whole frame; the piece may be shorter at a range's end.
    const ssize_t n = r.read(out, 64 * KiB, plan[i].offset);
    ASSERT_EQ(n, static_cast<ssize_t>(plan[i].length)) << i;
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::memcmp(out, m.bytes.data() + plan[i].offset, plan[i].length), 0) << i;
  }
  EXPECT_TRUE(r.ahead());
  EXPECT_EQ(m.calls.load(), static_cast<int>(plan.size()));
  EXPECT_FALSE(m.overlapped.load());
}

TEST(Read_Ahead, APieceStaysIntactUntilTheNextReadWhileTheThreadReadsOn)
{
  Memory_Source m(1 << 20);
  const std::vector<Read_Ahead::Piece> plan = Read_Ahead::plan(std::vector<Range>{{0, 1 << 20}}, 64 * KiB);
  const std::size_t depth = 2;
  Read_Ahead r(source_of(m), plan, depth);
  for (std::size_t i = 0; i < 6; ++i) {
    void* out = nullptr;
    ASSERT_EQ(r.read(out, 64 * KiB, plan[i].offset), static_cast<ssize_t>(64 * KiB));
    // Let the thread fill every buffer it may: it must not take the one handed out.
    ASSERT_TRUE(m.wait_reads(static_cast<int>(i + 1 + depth)));
    EXPECT_EQ(std::memcmp(out, m.bytes.data() + plan[i].offset, 64 * KiB), 0) << i;
  }
}

TEST(Read_Ahead, ReadsOffThePlanAnswerWhatTheyAsk)
{
  struct Case {
    const char* name;
    int fail_at;   // the source fails at this read (-1: never)
    int short_at;  // the source answers half at this read
    // The reads asked, as (offset, length); their answers are checked against the disk.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
    std::vector<ssize_t> errors;  // per read: 0 = the disk's bytes, else the error answered
    bool ahead_after;
  };
  const std::uint64_t u = 64 * KiB;
  const std::vector<Case> cases = {
    {"another offset", -1, -1, {{0, u}, {5 * u, u}, {6 * u, u}}, {0, 0, 0}, false},
    {"less than the piece", -1, -1, {{0, u}, {u, u / 2}, {u + u / 2, u}}, {0, 0, 0}, false},
    {"past the plan", -1, -1, {{0, u}, {u, u}, {2 * u, u}, {3 * u, u}, {9 * u, u}}, {0, 0, 0, 0, 0}, false},
    {"a failed read", 1, -1, {{0, u}, {u, u}, {u, u}}, {0, -EIO, 0}, false},
    {"a short read", -1, 1, {{0, u}, {u, u}, {u + u / 2, u / 2}, {2 * u, u}}, {0, 0, 0, 0}, false},
    {"along the plan", -1, -1, {{0, u}, {u, u}, {2 * u, u}}, {0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Memory_Source m(1 << 20);
    m.fail_at = c.fail_at;
    m.short_at = c.short_at;
    Read_Ahead r(source_of(m), Read_Ahead::plan(std::vector<Range>{{0, 4 * u}}, u), 2);
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      const auto [off, len] = c.reads[i];
      void* out = nullptr;
      const ssize_t n = r.read(out, len, off);
      if (c.errors[i] != 0) {
        EXPECT_EQ(n, c.errors[i]) << "read " << i;
        continue;
      }
      const std::uint64_t want = i == 1 && c.short_at == 1 ? len / 2 : len;
      ASSERT_EQ(n, static_cast<ssize_t>(want)) << "read " << i;
      EXPECT_EQ(std::memcmp(out, m.bytes.data() + off, want), 0) << "read " << i;
    }
    EXPECT_EQ(r.ahead(), c.ahead_after);
    EXPECT_FALSE(m.overlapped.load()) << "the source was read by two threads at once";
  }
}

} // namespace
