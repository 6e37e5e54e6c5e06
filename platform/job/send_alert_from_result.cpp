/*
 * Turns the "alerts" array of a servant's result object into job alerts. Each entry must be an
 * object with an integer "error_id" and, optionally, a "count" from 1 to INT_MAX. Malformed
 * entries are logged at LM_WARNING and skipped. Each valid id is split into level, flags and code
 * and passed with "params" to write_job_alert, and the function returns how many of those writes
 * succeeded.
 */
#include "platform/job/send_alert_from_result.h"

#include "platform/job/write_job_alert.h"
#include "platform/json/json_dump.h"

#include <ace/Log_Msg.h>

#include <cstdint>
#include <limits>

namespace {

bool read_error_id(const json_spirit::Value& v, std::uint64_t& id)
{
  // Unsigned 64-bit values are read as such; any other integer comes from the signed reader and is
  // cast.
  if (v.type() != json_spirit::int_type)
    return false;
  id = v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
  return true;
}

} // namespace

int send_alert_from_result(const Job* job, const json_spirit::Object& result)
{
  const json_spirit::Array* const alerts = json_spirit::object_get_array(result, "alerts");
  // A null job, or a result without an "alerts" array, sends nothing and returns 0.
  if (job == nullptr || alerts == nullptr)
    return 0;
  int sent = 0;
  for (const json_spirit::Value& a : *alerts) {
    std::uint64_t id = 0;
    const json_spirit::Value* const id_v =
        a.type() == json_spirit::obj_type ? json_spirit::object_get_value(a.get_obj(), "error_id")
                                          : nullptr;
    int count = 1;
    const json_spirit::Value* const count_v =
        a.type() == json_spirit::obj_type ? json_spirit::object_get_value(a.get_obj(), "count")
                                          : nullptr;
    bool count_ok = true;
    if (count_v != nullptr) {
      // A value the reader keeps as unsigned 64-bit is rejected, as are values below 1 or above
      // INT_MAX.
      count_ok = count_v->type() == json_spirit::int_type && !count_v->is_uint64() &&
                 count_v->get_int64() >= 1 &&
                 count_v->get_int64() <= std::numeric_limits<int>::max();
      if (count_ok)
        count = static_cast<int>(count_v->get_int64());
    }
    if (id_v == nullptr || !read_error_id(*id_v, id) || !count_ok) {
      const json_spirit::JSON_Dump text(a);
      ACE_ERROR((LM_WARNING, "Skipped a malformed alert in a servant's result: %s\n", text.c_str()));
      continue;
    }
    const json_spirit::Value* const params = json_spirit::object_get_value(a.get_obj(), "params");
    // The top 4 bits are the level, bits 20 to 27 the flags and the low 20 bits the code:
    // 0x2000000001500007 gives level 2, flags 0x15 and code 7.
    const int level = static_cast<int>(id >> 60);
    const int flags = static_cast<int>((id >> 20) & 0xff);
    const int code = static_cast<int>(id & 0xfffff);
    // A missing "params" member is passed as a null JSON value.
    if (write_job_alert(job, level, code, flags, params != nullptr ? *params : json_spirit::Value(),
                        count))
      ++sent;
  }
  return sent;
}
