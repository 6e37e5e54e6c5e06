/*
 * Keeps a process-wide map from method name to handler in function-local statics, which are ready
 * at first use whatever the order of static initialization. One mutex guards registration and
 * lookup. A call copies the handler out under the lock, runs the copy unlocked, checks the kind of
 * its answer and moves that into result.
 */
#include "platform/jsonrpc/global_json_rpc.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <map>
#include <mutex>

namespace {

std::mutex& registry_lock_i()
{
  static std::mutex m;
  return m;
}

// Guarded by registry_lock_i().
std::map<std::string, Global_JSON_RPC_Handler>& registry_i()
{
  static std::map<std::string, Global_JSON_RPC_Handler> handlers;
  return handlers;
}

} // namespace

void register_global_json_rpc(const std::string& method, Global_JSON_RPC_Handler handler)
{
  std::lock_guard<std::mutex> guard(registry_lock_i());
  // An empty handler erases the entry instead of storing an entry that could never be called.
  if (handler)
    registry_i()[method] = std::move(handler);
  else
    registry_i().erase(method);
}

void unregister_global_json_rpc(const std::string& method)
{
  register_global_json_rpc(method, Global_JSON_RPC_Handler());
}

bool global_json_rpc(const std::string& method, const json_spirit::Value& params, int /*id*/,
                     json_spirit::Value& result, json_spirit::Value_type result_type,
                     int /*timeout*/)
{
  Global_JSON_RPC_Handler handler;
  {
    std::lock_guard<std::mutex> guard(registry_lock_i());
    const auto it = registry_i().find(method);
    if (it != registry_i().end())
      handler = it->second;
  }
  if (!handler) {
    ACE_ERROR((LM_ERROR, "No handler for JSON-RPC method '%s'.\n", method.c_str()));
    return false;
  }
  // The handler runs without the lock, so it may itself register or call methods.
  json_spirit::Value answer;
  try {
    if (!handler(params, answer))
      return false;
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "JSON-RPC method '%s' failed: %s\n", method.c_str(), e.what()));
    return false;
  }
  if (result_type != json_spirit::null_type && answer.type() != result_type) {
    ACE_ERROR((LM_ERROR, "JSON-RPC method '%s' answered %s, not %s.\n", method.c_str(),
               json_spirit::value_type_name(answer.type()),
               json_spirit::value_type_name(result_type)));
    return false;
  }
  // result is written only here; every failure leaves the caller's value as it was.
  result = std::move(answer);
  return true;
}
