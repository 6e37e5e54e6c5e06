// VRM's change bitmap held against the query it answers: what it must cover, what it must not
// mark and how many bits its count says.
#include "backup/fusioncompute/agent/common/vrm_bitmap_reply.h"
#include "testbed/fixtures/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace vrm_test {
namespace {

TEST(Change_Bitmap, a_bitmap_is_held_against_its_query)
{
  // One row per case: bytes is the bitmap, blocks is the number asked for, bit1_num is VRM's
  // reported count, and error is the expected message tail. For example, "exact" has 3 bytes,
  // which cover 24 blocks, and sets 2 + 1 = 3 bits, matching its count of 3.
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t blocks;
    int bit1_num;
    const char* error;  // null: accepted
  } cases[] = {
      {"exact", std::string("\x03\x00\x80", 3), 24, 3, nullptr},
      {"nothing changed", std::string(64, '\0'), 512, 0, nullptr},
      {"every block", std::string(64, '\xff'), 512, 512, nullptr},
      {"last byte partly asked, its low bits set", std::string("\x00\x07", 2), 11, 3, nullptr},
      {"longer, nothing marked past the query", std::string("\x01\x00\x00", 3), 8, 1, nullptr},
      {"one byte for 512 blocks", std::string("\x03", 1), 512, 2,
       "covers 8 blocks, 512 were asked for"},
      {"one block short", std::string(63, '\xff') + std::string("\x7f", 1), 513, 511,
       "covers 512 blocks, 513 were asked for"},
      {"empty", std::string(), 8, 0, "covers 0 blocks, 8 were asked for"},
      {"a bit past the last block", std::string("\x00\x08", 2), 11, 1,
       "marks 1 blocks past the 11 asked for"},
      {"a byte past the query", std::string("\x01\x01", 2), 8, 2,
       "marks 1 blocks past the 8 asked for"},
      {"count above the bits", std::string("\x03", 1), 8, 3, "sets 2 bits, its bit1Num says 3"},
      {"count below the bits", std::string(64, '\xff'), 512, 0,
       "sets 512 bits, its bit1Num says 0"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case name.
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps one case's error from satisfying another's check.
    testbed::Log_Capture log;
    EXPECT_EQ(fusioncompute::check_change_bitmap(c.bytes, c.blocks, c.bit1_num, "urn:v:vol-1"),
              c.error == nullptr);
    if (c.error != nullptr) {
      // The message begins with the volume URN that was passed in, followed by the case's tail.
      EXPECT_TRUE(log.contains(LM_ERROR, std::string("The change bitmap of volume urn:v:vol-1 ") +
                                             c.error))
          << c.error;
    }
  }
}

} // namespace
} // namespace vrm_test
