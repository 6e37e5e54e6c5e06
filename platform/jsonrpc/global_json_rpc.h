#pragma once
// The host's JSON-RPC methods that plug-ins call in process ("fusioncompute.query" hands out the
// stored VRM account of an instance). The host registers one handler per method; a test
// registers its own.
#include "platform/json/json_spirit_value.h"

#include <functional>
#include <string>

// A handler fills result and answers true, or answers false for a refused call.
using Global_JSON_RPC_Handler =
    std::function<bool(const json_spirit::Value& params, json_spirit::Value& result)>;

// Adds or replaces the handler of a method; an empty handler removes it.
void register_global_json_rpc(const std::string& method, Global_JSON_RPC_Handler handler);
void unregister_global_json_rpc(const std::string& method);

// Calls the handler of `method`. `result_type` is the kind the caller expects of the result, or
// json_spirit::null_type for any kind; a result of another kind fails the call. `id` and
// `timeout` (-1: none) are kept for the host's remote form of the call and not used in process.
// false when no handler is registered, the handler refuses, or it throws.
bool global_json_rpc(const std::string& method, const json_spirit::Value& params, int id,
                     json_spirit::Value& result, json_spirit::Value_type result_type, int timeout);
