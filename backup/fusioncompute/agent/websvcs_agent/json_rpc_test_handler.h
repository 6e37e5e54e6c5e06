#pragma once
// The backup server's VRM login test: logs into the VRM that the request names with the
// account it carries (the password in its stored, encrypted form) and answers the login's code
// and message; a refused login is an ordinary answer. The session is dropped at once.
//
// The password goes only where TLS lets it: the VRM's certificate is verified as on every VRM
// connection, and a request for plain HTTP ("ssl": false) is refused unless the host settings
// allow plain VRM connections. The target is logged, the password never.
#include "platform/jsonrpc/json_rpc_handler.h"

namespace fusioncompute {

class JSON_RPC_FusionCompute_Test_Handler : public JSON_RPC_Thread_Handler {
protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override;
};

} // namespace fusioncompute
