/*
 * Reads VRM's error body into a RESTful_Error, turns its code text into a bounded integer, and
 * builds a one-line refusal reason; refusal_text falls back to the status when the body yields no
 * error.
 */
#include "backup/fusioncompute/agent/common/restful_error.h"

#include "backup/fusioncompute/agent/common/log_mask.h"
#include "backup/json_spirit/json_extract.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/natoi.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_errno.h>

#include <cerrno>
#include <climits>
#include <exception>

namespace fusioncompute {

bool RESTful_Error::operator<<(const json_spirit::Value& val)
{
  // A proxy's HTML page or an empty body in place of VRM's error: an ordinary refusal, said in
  // one line.
  if (val.type() != json_spirit::obj_type) {
    ACE_ERROR((LM_ERROR, "VRM's answer carries no FusionCompute error: %s.\n",
               val.is_null() ? "the body is not JSON" : "the body is not a JSON object"));
    return false;
  }
  try {
    // A missing key throws; the log then shows the body with its secrets masked.
    json_spirit::extract_or_throw(val.get_obj())("errorCode", code, true)("errorDes", des, true);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse error of FusionCompute : %s.\n%s\n", e.what(),
               dump_for_log(val).c_str()));
    return false;
  }
  return true;
}

int RESTful_Error::parse_code() const
{
  QORV_CHECK_EMPTY(code, -1);
  const char* const beg = code.c_str();
  const char* const end = beg + code.size();
  const char* stop = beg;
  // The outcome is read from the last error, and stop marks where parsing ended: "12345678x" stops
  // before the x, and the check below turns it into EINVAL.
  const int n = natoi<int>(beg, end, &stop);
  int err = ACE_OS::last_error();
  // Trailing characters make the text no number at all, not a shorter one.
  if (err == 0 && stop != end)
    err = EINVAL;

  // The range check only warns by itself: "5" parses cleanly, falls below MIN_ERROR_CODE and
  // returns -1.
  const bool in_range = n >= MIN_ERROR_CODE && n <= MAX_ERROR_CODE;
  if (!in_range)
    ACE_ERROR((LM_WARNING,
               "Unexpected Error Code '%s' to be parsed because of out of range from %d to %d.\n",
               code.c_str(), static_cast<int>(MIN_ERROR_CODE), static_cast<int>(MAX_ERROR_CODE)));
  if (err != 0) {
    // Restores err as the last error so that %m in the message names it.
    ACE_OS::last_error(err);
    ACE_ERROR((LM_ERROR, "Failed to parse error code '%s' to integer, errno=%d, %m.\n",
               code.c_str(), err));
    return -1;
  }
  return in_range ? n : -1;
}

std::string refusal_text(int status, const json_spirit::Value& body)
{
  RESTful_Error err;
  // Checking the type first keeps operator<< from logging for a body that is not an object.
  if (body.type() == json_spirit::obj_type && (err << body))
    return err.code + ": " + err.des;
  if (status == 0)
    return "no answer";
  return "HTTP status " + std::to_string(status);
}

} // namespace fusioncompute
