#pragma once
// VRM's answer to a change-block query ("/getcbt").
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <string>

namespace fusioncompute {

// The answer's "bit1Num" (0 to INT_MAX), and with bitmap its "bitMap" text (hexadecimal) into
// *bitmap. -1 after logging when the answer is not an object or a key is missing, of another
// kind or out of range.
int load_bitmap_reply(const json_spirit::Value& reply, std::string* bitmap);

// Whether a decoded bitmap (bit i of byte i / 8, lowest bit first) answers the query for
// `blocks` blocks from block 0: it covers every one of them, marks none past them, and sets as
// many bits as the answer's "bit1Num" says. A bitmap that fails this would leave changed blocks
// out of the set. False after one LM_ERROR line naming the volume.
bool check_change_bitmap(const std::string& bytes, std::uint64_t blocks, int bit1_num,
                         const std::string& volume);

} // namespace fusioncompute
