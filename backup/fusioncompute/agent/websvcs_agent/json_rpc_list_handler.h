#pragma once
// The backup server's inventory request: one level of the FusionCompute inventory below an
// object ("subtype" "inventory"), or the hosts and VMs whose names match ("search"), read with
// the VRM account that the host keeps for the instance named by "uuid". Each request logs into
// VRM afresh; nothing is kept between requests.
#include "platform/jsonrpc/json_rpc_handler.h"

namespace fusioncompute {

class JSON_RPC_List_Handler : public JSON_RPC_Thread_Handler {
protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override;
};

} // namespace fusioncompute
