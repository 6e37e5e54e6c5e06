/*
 * Checks a servant's JSON-RPC answer and turns it into either its result object or a reason for
 * failure. code_is_known screens the result's "code" against the range of task results before
 * get_servant_result hands the object over. servant_result_error and join_reasons build the texts
 * that callers put into alerts.
 */
#include "backup/fusioncompute/agent/job/servant_result.h"

#include "backup/models/task/task_base.h"
#include "backup/qorv/check_macros.h"

#include <ace/Log_Msg.h>

#include <cstdint>
#include <string>
#include <utility>

namespace fusioncompute {

namespace {

// True unless "code" is an integer outside the task results.
bool code_is_known(const json_spirit::Object& result, std::string* why)
{
  const json_spirit::Value* const code = json_spirit::object_get_value(result, "code");
  if (code == nullptr || code->type() != json_spirit::int_type)
    return true;
  // An unsigned value has no lower bound to test, while a signed one must lie between CODE_SUCCESS
  // and CODE_FAILED_RETRY. Example: code 7 or -1 fails here and is logged as unknown.
  if (code->is_uint64() ? code->get_uint64() <= Task_Base::CODE_FAILED_RETRY
                        : code->get_int64() >= Task_Base::CODE_SUCCESS &&
                              code->get_int64() <= Task_Base::CODE_FAILED_RETRY)
    return true;
  const std::string text =
      code->is_uint64() ? std::to_string(code->get_uint64()) : std::to_string(code->get_int64());
  ACE_ERROR((LM_ERROR, "Unknown code %s in the result of FusionCompute servant.\n", text.c_str()));
  if (why != nullptr)
    *why = "its servant answered the unknown code " + text;
  return false;
}

} // namespace

bool get_servant_result(JSON_RPC_Object_var resp, json_spirit::Object& result, std::string* why)
{
  std::string own;
  // `own` gives every branch a place to write its reason when the caller passed no `why`.
  std::string& reason = why != nullptr ? *why : own;
  if (resp.null()) {
    QORV_LOG_CHECK_I("Unexpected error in %N:%l, %s is NULL:\n%?\n", "resp");
    reason = "no answer of its servant";
    return false;
  }
  JSON_RPC_Object& r = *resp;
  switch (r.type) {
  case JSON_RPC_Object::TYPE_RESPONSE_ERROR:
    ACE_ERROR((LM_ERROR, "Failed to exec in FusionCompute servant, errnum=%d, %s\n", r.errnum,
               r.errmsg.c_str()));
    reason = !r.errmsg.empty() ? r.errmsg
                               : "its servant answered error " + std::to_string(r.errnum);
    return false;
  case JSON_RPC_Object::TYPE_RESPONSE:
    // The reason is set before the check because the check macro itself leaves with the return
    // value false.
    if (r.result.type() != json_spirit::obj_type)
      reason = "its servant's result is no JSON object";
    QORV_CHECK_JSON_OBJECT(r.result, false);
    if (!code_is_known(r.result.get_obj(), &reason))
      return false;
    // The swap hands the object over without a copy; the response is left holding what `result`
    // held.
    std::swap(r.result.get_obj(), result);
    return true;
  default:
    ACE_ERROR((LM_ERROR, "Unknown response type '%d' for FusionCompute JSON-RPC in servant.\n",
               static_cast<int>(r.type)));
    reason = "its servant's message is no answer";
    return false;
  }
}

std::string servant_result_error(const json_spirit::Object& result)
{
  const json_spirit::String_type* const error = json_spirit::object_get_str(result, "error");
  return error != nullptr ? *error : std::string();
}

std::string join_reasons(std::string first, const std::string& second)
{
  // Trailing blanks and newlines are removed first, then one full stop. Example: "disk lost.\n"
  // and "retried" give "disk lost; retried". A first text that is empty or only blanks gives just
  // the second.
  while (!first.empty() && (first.back() == ' ' || first.back() == '\n'))
    first.pop_back();
  if (!first.empty() && first.back() == '.')
    first.pop_back();
  return first.empty() ? second : first + "; " + second;
}

} // namespace fusioncompute
