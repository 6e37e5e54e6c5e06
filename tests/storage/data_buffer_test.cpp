// The data paths' scratch buffer: sizes, 2 MiB alignment (what makes huge pages possible), reuse
// without a new mapping, moves.
#include "platform/client_io/data_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

const std::size_t MiB = 1u << 20;

TEST(Data_Buffer, SizesAlignmentReuseAndMoves)
{
  client_io::Data_Buffer b;
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_TRUE(b.ensure(0));
  EXPECT_EQ(b.size(), 0u);

  struct Step {
    std::size_t ask;
    std::size_t size;  // what the buffer then holds
    bool same_memory;  // no new mapping
  };
  const Step steps[] = {
    {1, 2 * MiB, false}, {2 * MiB, 2 * MiB, true}, {2 * MiB + 1, 4 * MiB, false},
    {3 * MiB, 4 * MiB, true}, {33 * MiB, 34 * MiB, false}, {1, 34 * MiB, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.ask);
    char* const before = b.data();
    ASSERT_TRUE(b.ensure(s.ask));
    EXPECT_EQ(b.size(), s.size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % (2 * MiB), 0u);
    if (s.same_memory)
      EXPECT_EQ(b.data(), before);
    // Every byte is there to write.
    std::memset(b.data(), 0x5a, b.size());
    EXPECT_EQ(b.data()[b.size() - 1], 0x5a);
  }

  client_io::Data_Buffer moved(std::move(b));
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(moved.size(), 34 * MiB);
  EXPECT_EQ(moved.data()[0], 0x5a);
  client_io::Data_Buffer other;
  ASSERT_TRUE(other.ensure(MiB));
  other = std::move(moved);
  EXPECT_EQ(other.size(), 34 * MiB);
  EXPECT_EQ(moved.data(), nullptr);
}

} // namespace
