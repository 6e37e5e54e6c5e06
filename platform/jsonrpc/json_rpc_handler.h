#pragma once
// JSON-RPC request handlers: service objects that a plug-in's factories make and the host binds
// to method names. handle_object receives every message routed to the handler.
#include "platform/jsonrpc/json_rpc_channel.h"

#include <ace/Service_Object.h>

class JSON_RPC_Handler : public ACE_Service_Object {
public:
  JSON_RPC_Handler() = default;
  ~JSON_RPC_Handler() override;

  int init(int, ACE_TCHAR*[]) override { return 0; }
  int fini() override { return 0; }

  // The result of the handler's last channel call, or -1 when it sent nothing.
  virtual int handle_object(JSON_RPC_Channel_ptr channel, JSON_RPC_Object_var obj) = 0;
};

// A handler that works on the host's JSON-RPC thread that delivered the request, with the
// channel held for the whole request. A request whose requester has gone is dropped.
class JSON_RPC_Thread_Handler : public JSON_RPC_Handler {
public:
  JSON_RPC_Thread_Handler();
  ~JSON_RPC_Thread_Handler() override;

  int handle_object(JSON_RPC_Channel_ptr channel, JSON_RPC_Object_var obj) override;

protected:
  virtual int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) = 0;
};

using JSON_RPC_Handler_Exterminator = void (*)(void*);
