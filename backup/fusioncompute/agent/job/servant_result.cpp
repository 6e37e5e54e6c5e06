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
bool code_is_known(const json_spirit::Object& result)
{
  const json_spirit::Value* const code = json_spirit::object_get_value(result, "code");
  if (code == nullptr || code->type() != json_spirit::int_type)
    return true;
  if (code->is_uint64() ? code->get_uint64() <= Task_Base::CODE_FAILED_RETRY
                        : code->get_int64() >= Task_Base::CODE_SUCCESS &&
                              code->get_int64() <= Task_Base::CODE_FAILED_RETRY)
    return true;
  ACE_ERROR((LM_ERROR, "Unknown code %s in the result of FusionCompute servant.\n",
             code->is_uint64() ? std::to_string(code->get_uint64()).c_str()
                               : std::to_string(code->get_int64()).c_str()));
  return false;
}

} // namespace

bool get_servant_result(JSON_RPC_Object_var resp, json_spirit::Object& result)
{
  if (resp.null()) {
    QORV_LOG_CHECK_I("Unexpected error in %N:%l, %s is NULL:\n%?\n", "resp");
    return false;
  }
  JSON_RPC_Object& r = *resp;
  switch (r.type) {
  case JSON_RPC_Object::TYPE_RESPONSE_ERROR:
    ACE_ERROR((LM_ERROR, "Failed to exec in FusionCompute servant, errnum=%d, %s\n", r.errnum,
               r.errmsg.c_str()));
    return false;
  case JSON_RPC_Object::TYPE_RESPONSE:
    QORV_CHECK_JSON_OBJECT(r.result, false);
    if (!code_is_known(r.result.get_obj()))
      return false;
    std::swap(r.result.get_obj(), result);
    return true;
  default:
    ACE_ERROR((LM_ERROR, "Unknown response type '%d' for FusionCompute JSON-RPC in servant.\n",
               static_cast<int>(r.type)));
    return false;
  }
}

} // namespace fusioncompute
