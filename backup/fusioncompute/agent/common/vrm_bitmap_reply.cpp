/*
 * Reads VRM's reply to a changed-block query and checks the decoded bitmap against the block range
 * that was asked for. load_bitmap_reply returns bit1Num, or -1, and optionally the raw "bitMap"
 * text. check_change_bitmap then verifies that the bytes cover the range, mark nothing past it and
 * set exactly bit1Num bits.
 */
#include "backup/fusioncompute/agent/common/vrm_bitmap_reply.h"

#include "backup/json_spirit/json_extract.h"

#include <ace/Log_Msg.h>

#include <climits>
#include <exception>

namespace fusioncompute {

int load_bitmap_reply(const json_spirit::Value& reply, std::string* bitmap)
{
  int bit1_num = 0;
  try {
    const json_spirit::Object& obj = reply.get_obj();
    // A count outside 0..INT_MAX cannot be told apart from a failure: refuse it.
    json_spirit::extract_or_throw(obj)("bit1Num", json_spirit::checked(bit1_num, 0, INT_MAX), true);
    // "bitMap" is read only when the caller wants it. It is then required, and a missing one also
    // yields -1.
    if (bitmap != nullptr)
      *bitmap = json_spirit::object_get_str_or_throw(obj, "bitMap");
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse the result of query bitmap: %s\n", e.what()));
    return -1;
  }
  return bit1_num;
}

bool check_change_bitmap(const std::string& bytes, std::uint64_t blocks, int bit1_num,
                         const std::string& volume)
{
  // Each byte covers eight blocks, with bit k of byte i standing for block i*8+k. The shift below
  // relies on this order.
  const std::uint64_t covered = static_cast<std::uint64_t>(bytes.size()) * 8;
  if (covered < blocks) {
    ACE_ERROR((LM_ERROR, "The change bitmap of volume %s covers %Q blocks, %Q were asked for.\n",
               volume.c_str(), covered, blocks));
    return false;
  }
  std::uint64_t set = 0;
  std::uint64_t past = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned byte = static_cast<unsigned char>(bytes[i]);
    set += static_cast<std::uint64_t>(__builtin_popcount(byte));
    const std::uint64_t first = static_cast<std::uint64_t>(i) * 8;
    // Bytes that lie wholly inside the range only add to the total count.
    if (first + 8 <= blocks)
      continue;
    // Bits from `blocks` on: the high bits of the byte that holds the last block, then whole bytes.
    const unsigned keep = first >= blocks ? 0 : static_cast<unsigned>(blocks - first);
    past += static_cast<std::uint64_t>(__builtin_popcount(byte >> keep));
  }
  if (past != 0) {
    ACE_ERROR((LM_ERROR, "The change bitmap of volume %s marks %Q blocks past the %Q asked for.\n",
               volume.c_str(), past, blocks));
    return false;
  }
  // A negative bit1_num, such as load_bitmap_reply's -1, never passes.
  if (bit1_num < 0 || set != static_cast<std::uint64_t>(bit1_num)) {
    ACE_ERROR((LM_ERROR, "The change bitmap of volume %s sets %Q bits, its bit1Num says %d.\n",
               volume.c_str(), set, bit1_num));
    return false;
  }
  return true;
}

} // namespace fusioncompute
