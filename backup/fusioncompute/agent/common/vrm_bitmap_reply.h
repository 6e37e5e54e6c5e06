#pragma once
// VRM's answer to a change-block query ("/getcbt").
#include "platform/json/json_spirit_value.h"

#include <string>

namespace fusioncompute {

// The answer's "bit1Num" (0 to INT_MAX), and with bitmap its "bitMap" text (hexadecimal) into
// *bitmap. -1 after logging when the answer is not an object or a key is missing, of another
// kind or out of range.
int load_bitmap_reply(const json_spirit::Value& reply, std::string* bitmap);

} // namespace fusioncompute
