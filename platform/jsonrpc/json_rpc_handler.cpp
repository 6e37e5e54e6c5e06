/*
 * Thread handlers lock the weak channel reference before the work starts, so the channel stays
 * alive for the whole request.
 */
#include "platform/jsonrpc/json_rpc_handler.h"

#include <ace/Log_Msg.h>

JSON_RPC_Handler::~JSON_RPC_Handler() = default;

JSON_RPC_Thread_Handler::JSON_RPC_Thread_Handler() = default;
JSON_RPC_Thread_Handler::~JSON_RPC_Thread_Handler() = default;

int JSON_RPC_Thread_Handler::handle_object(JSON_RPC_Channel_ptr channel, JSON_RPC_Object_var obj)
{
  JSON_RPC_Channel_var strong = channel.lock();
  // An empty lock means the channel is already gone, so nothing can be answered.
  if (!strong) {
    ACE_ERROR((LM_ERROR, "Dropped a JSON-RPC message: its requester has gone.\n"));
    return -1;
  }
  return handle_object_i(std::move(strong), std::move(obj));
}
