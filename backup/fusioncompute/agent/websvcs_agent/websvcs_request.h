#pragma once
// What the three JSON-RPC handlers of the backup server's inventory requests share: the check
// that a message is a request, the answer allocated without throwing, and error answers that
// carry a fixed text only (never VRM's reply, a password or a stack).
#include "platform/jsonrpc/json_rpc_channel.h"
#include "platform/jsonrpc/json_rpc_object.h"

#include <ace/Log_Msg.h>

#include <memory>

// Returns `ret` from the calling handler, after the check message, when `obj` is no request.
#define FUSIONCOMPUTE_CHECK_JSON_RPC_REQUEST(obj, ret)                                           \
  do {                                                                                           \
    if ((obj).get() == nullptr || (obj)->type != JSON_RPC_Object::TYPE_REQUEST) {                \
      ACE_Log_Msg* const fc_log_ = ACE_Log_Msg::instance();                                      \
      fc_log_->conditional_set(__FILE__, __LINE__, -1, 0);                                       \
      fc_log_->log(LM_EMERGENCY, "Unexpected error in %N:%l, obj is not JSON-RPC request!\n");   \
      return ret;                                                                                \
    }                                                                                            \
  } while (0)

namespace fusioncompute {

enum { MAX_SEARCH_RESULTS = 300 };

// The response to `request` with a null result; empty when memory runs out.
std::unique_ptr<JSON_RPC_Response> make_response_nothrow(const JSON_RPC_Object& request);

// An error answer with a null data value; a null `message` sends none.
int send_error(JSON_RPC_Channel& channel, const JSON_RPC_Object& request, int code,
               const char* message);

} // namespace fusioncompute
