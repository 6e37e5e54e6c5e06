#pragma once
// The result of one VM as a servant answers it: the JSON-RPC response's result object
// ({"code", "storaged_size", "source_size", "set_size", "vm_uuid", ...}).
#include "platform/json/json_spirit_value.h"
#include "platform/jsonrpc/json_rpc_object.h"

#include <string>

namespace fusioncompute {

// Moves the result object of a servant's response into `result` (pass an empty object). False
// after logging for a missing response, an error response, a result that is not an object, a
// message that is no response, and a result whose "code" is an integer other than 0, 1 or 2
// (success, failed, failed and to be retried): an unknown code is never taken for a task
// result, so the VM counts as failed. A missing or non-integer "code" is left to the caller.
// `why` (when given) receives the reason of a false answer: an error response's own text, the
// unknown code.
bool get_servant_result(JSON_RPC_Object_var resp, json_spirit::Object& result,
                        std::string* why = nullptr);

// Why a servant's result says it failed: its "error" text when it carries one, else empty.
std::string servant_result_error(const json_spirit::Object& result);

// One reason after another as one text: "first; second", the first without its full stop.
std::string join_reasons(std::string first, const std::string& second);

} // namespace fusioncompute
