// partition_blocks: every byte of the changed blocks lands in exactly one partition, at most n
// partitions, none empty, cuts on block boundaries.
#include "platform/client_io/partition_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

constexpr unsigned long long MiB = 1ull << 20;

// The union of extents as sorted, merged extents.
Blocks normalise(Blocks b)
{
  std::sort(b.begin(), b.end(), [](const Block& x, const Block& y) { return x.offset < y.offset; });
  Blocks out;
  for (const Block& x : b) {
    if (x.length == 0)
      continue;
    // Overlapping or touching extents merge, so {0, 2 MiB} and {1 MiB, 2 MiB} become {0, 3 MiB}.
    if (!out.empty() && x.offset <= out.back().end())
      out.back().length = std::max(out.back().end(), x.end()) - out.back().offset;
    else
      out.push_back(x);
  }
  return out;
}

void check(const Blocks& in, std::size_t bs, std::size_t n)
{
  // nullopt means the input was refused.
  const std::optional<Partitions> parts = partition_blocks(in, bs, n);
  ASSERT_TRUE(parts.has_value());
  ASSERT_LE(parts->size(), n);
  Blocks all;
  unsigned long long prev_end = 0;
  for (std::size_t p = 0; p < parts->size(); ++p) {
    const Blocks& part = (*parts)[p];
    ASSERT_FALSE(part.empty());
    for (std::size_t i = 0; i < part.size(); ++i) {
      const Block& b = part[i];
      EXPECT_GT(b.length, 0u);
      // Disk order and no byte twice.
      if (p > 0 || i > 0) {
        // Each extent starts no earlier than the end of the one before it, across partitions too.
        // This keeps them in disk order and disjoint.
        EXPECT_GE(b.offset, prev_end);
      }
      prev_end = b.end();
      all.push_back(b);
    }
    if (p > 0) {
      // A cut inside an extent of the input lies on a block boundary.
      const unsigned long long cut = part.front().offset;
      for (const Block& x : normalise(in))
        if (x.offset < cut && cut < x.end()) {
          EXPECT_EQ(0u, cut % bs) << "cut at " << cut;
        }
    }
  }
  // The merged output must equal the merged input, so no byte is lost or added.
  EXPECT_EQ(normalise(in), normalise(all));
}

TEST(Partition_Blocks, covers_every_byte_exactly_once)
{
  // The fixed seed makes each failing round reproducible.
  std::mt19937_64 rng(42);
  for (int round = 0; round < 300; ++round) {
    Blocks in;
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i)
      in.emplace_back(rng() % (64 * MiB), rng() % (3 * MiB));
    // Block sizes are powers of two from 2^9 = 512 up to 2^22.
    const std::size_t bs = std::size_t(1) << (9 + rng() % 14);
    const std::size_t n = 1 + rng() % 9;
    SCOPED_TRACE(testing::Message() << "round " << round << " bs " << bs << " n " << n);
    check(in, bs, n);
  }
}

TEST(Partition_Blocks, shares_are_even_and_whole_blocks)
{
  struct Case {
    const char* name;
    Blocks in;
    std::size_t bs, n;
    Partitions want;
  } cases[] = {
      {"one extent, two workers", {{0, 10 * MiB}}, 2 * MiB, 2,
       {{{0, 6 * MiB}}, {{6 * MiB, 4 * MiB}}}},
      {"one worker keeps all, merged", {{4 * MiB, MiB}, {0, 2 * MiB}, {MiB, 2 * MiB}}, 2 * MiB, 1,
       {{{0, 3 * MiB}, {4 * MiB, MiB}}}},
      {"fewer blocks than workers", {{0, 2 * MiB}}, 2 * MiB, 4, {{{0, 2 * MiB}}}},
      {"unaligned start cuts at a boundary", {{MiB / 2, 4 * MiB}}, MiB, 2,
       {{{MiB / 2, 2 * MiB + MiB / 2}}, {{3 * MiB, 1 * MiB + MiB / 2}}}},
      {"separate extents per worker", {{0, 2 * MiB}, {10 * MiB, 2 * MiB}, {20 * MiB, 2 * MiB}},
       2 * MiB, 3, {{{0, 2 * MiB}}, {{10 * MiB, 2 * MiB}}, {{20 * MiB, 2 * MiB}}}},
      {"nothing", {}, 2 * MiB, 2, {}},
      {"only empty extents", {{5, 0}}, 2 * MiB, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For example, 10 MiB in 2 MiB blocks is 5 blocks; two workers get 3 and 2 blocks, that is 6
    // MiB and 4 MiB.
    const std::optional<Partitions> got = partition_blocks(c.in, c.bs, c.n);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(c.want, *got);
  }
}

TEST(Partition_Blocks, refuses_what_cannot_be_partitioned)
{
  // A block size of 0 is refused.
  EXPECT_FALSE(partition_blocks({{0, MiB}}, 0, 2).has_value());
  // Zero partitions are refused.
  EXPECT_FALSE(partition_blocks({{0, MiB}}, MiB, 0).has_value());
  // This extent's end would overflow 64 bits, so it is refused.
  EXPECT_FALSE(partition_blocks({{~0ull - 5, 10}}, MiB, 1).has_value());
}

} // namespace
