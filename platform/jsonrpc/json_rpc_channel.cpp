/*
 * Builds error responses on top of any channel's send, and gives the local channel a mutex-guarded
 * list of every message sent to it.
 */
#include "platform/jsonrpc/json_rpc_channel.h"

JSON_RPC_Channel::~JSON_RPC_Channel() = default;

int JSON_RPC_Channel::send_error(int code, const json_spirit::Value& id, const char* message,
                                 const json_spirit::Value& data)
{
  JSON_RPC_Object e;
  e.type = JSON_RPC_Object::TYPE_RESPONSE_ERROR;
  e.id = id;
  e.errnum = code;
  if (message != nullptr)
    e.errmsg = message;
  e.data = data;
  return send(e);
}

int JSON_RPC_Local_Channel::send(const JSON_RPC_Object& obj)
{
  std::lock_guard<std::mutex> guard(lock_);
  sent_.push_back(obj);
  return 0;
}

std::vector<JSON_RPC_Object> JSON_RPC_Local_Channel::sent() const
{
  std::lock_guard<std::mutex> guard(lock_);
  // The copy is taken under the lock, so the caller can read it while other threads go on sending.
  return sent_;
}
