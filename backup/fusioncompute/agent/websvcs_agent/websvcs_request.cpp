/*
 * Builds answers for the handlers: a response tied to the request's id, whose allocation failure
 * comes back as an empty pointer rather than an exception, and error answers with a null data
 * value.
 */
#include "backup/fusioncompute/agent/websvcs_agent/websvcs_request.h"

#include "backup/qorv/make_unique_nothrow.h"

namespace fusioncompute {

std::unique_ptr<JSON_RPC_Response> make_response_nothrow(const JSON_RPC_Object& request)
{
  try {
    return make_unique_nothrow<JSON_RPC_Response>(request);
  } catch (const std::bad_alloc&) {
    // Copying the request's id can allocate too.
    return std::unique_ptr<JSON_RPC_Response>();
  }
}

int send_error(JSON_RPC_Channel& channel, const JSON_RPC_Object& request, int code,
               const char* message)
{
  return channel.send_error(code, request.id, message, json_spirit::Value());
}

} // namespace fusioncompute
