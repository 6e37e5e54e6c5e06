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
    if (bitmap != nullptr)
      *bitmap = json_spirit::object_get_str_or_throw(obj, "bitMap");
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse the result of query bitmap: %s\n", e.what()));
    return -1;
  }
  return bit1_num;
}

} // namespace fusioncompute
