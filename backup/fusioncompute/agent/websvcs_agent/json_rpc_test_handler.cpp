/*
 * Tests a VRM account carried in the request. It loads the account from params, refuses plain HTTP
 * when the host settings forbid it, logs into VRM once and answers the login's code and message.
 * The password held in info is overwritten when the handler returns, on every path.
 */
#include "backup/fusioncompute/agent/websvcs_agent/json_rpc_test_handler.h"

#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/vrm_info.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/fusioncompute/agent/websvcs_agent/websvcs_request.h"
#include "backup/job/service_factory.h"
#include "backup/qorv/scoped_deleter.h"
#include "platform/host/host_manager.h"

#include <ace/Log_Msg.h>
#include <openssl/crypto.h>

#include <string>

namespace fusioncompute {

int JSON_RPC_FusionCompute_Test_Handler::handle_object_i(JSON_RPC_Channel_var channel,
                                                         JSON_RPC_Object_var obj)
{
  FUSIONCOMPUTE_CHECK_JSON_RPC_REQUEST(obj, -1);
  const JSON_RPC_Object& request = *obj;
  // Every error answer says what was wrong, so that the person who sent it can mend it.
  if (request.params.type() != json_spirit::obj_type)
    return send_error(*channel, request, JSON_RPC_E_INVALID_PARAMS,
                      "Invalid params: params type must be object.");
  Vrm_Info info;
  // The deleter runs at scope exit, so OPENSSL_cleanse overwrites the password on every return,
  // early error answers included; an empty password is skipped because it has no byte to take the
  // address of.
  const auto wipe = make_deleter([&info] {
    if (!info.password.empty())
      OPENSSL_cleanse(&info.password[0], info.password.size());
  });
  if (!info.load(request.params.get_obj()))
    return send_error(*channel, request, JSON_RPC_E_INVALID_PARAMS,
                      "Invalid params: a VRM account needs \"host\", \"username\" and "
                      "\"password\" as strings and a \"port\" from 1 to 65535.");

  // Host and user are made printable once for the log lines below; the password is never
  // formatted.
  const std::string host = printable_for_log(info.host);
  const std::string user = printable_for_log(info.username);
  // Checked before any connection, so no login goes out over plain HTTP on an agent that forbids
  // it.
  if (!info.ssl && !Host_Manager::instance()->allow_plain_vrm()) {
    ACE_ERROR((LM_ERROR,
               "Refusing to test the VRM login of user '%s' at %s:%u over plain HTTP: plain "
               "VRM connections are not allowed on this agent.\n",
               user.c_str(), host.c_str(), static_cast<unsigned>(info.port)));
    return send_error(*channel, request, JSON_RPC_E_INVALID_PARAMS,
                      "Plain HTTP to VRM is not allowed on this agent");
  }

  // Allocated before the login, so running out of memory answers an error without contacting VRM.
  std::unique_ptr<JSON_RPC_Response> response = make_response_nothrow(request);
  if (!response)
    return send_error(*channel, request, JSON_RPC_E_INTERNAL_ERROR,
                      "Internal error, out of memory.");

  ACE_DEBUG((LM_INFO, "Testing the VRM login of user '%s' at %s://%s:%u.\n", user.c_str(),
             info.ssl ? "https" : "http", host.c_str(), static_cast<unsigned>(info.port)));
  std::string message;
  int code = -1;
  {
    // The block ends the vcenter's life right after the login, before the answer is built.
    FusionCompute_VCenter vcenter;
    code = vcenter.login(info, &message);
  }
  // A failure says why, in the words a job's log uses for its failed login (a refused
  // certificate, an unreachable port, a login VRM failed); a success says nothing.
  if (code == 0)
    message.clear();
  ACE_DEBUG((LM_INFO, "The VRM login test of user '%s' at %s:%u answered %d.\n", user.c_str(),
             host.c_str(), static_cast<unsigned>(info.port), code));

  // code is what login returned, e.g. 0 for success, and message is the login's reason on failure.
  json_spirit::Object result;
  result["code"] = code;
  result["message"] = message;
  response->result = std::move(result);
  return channel->send(*response);
}

} // namespace fusioncompute

// Disposes of a handler through gobble_service_object; the factory below passes it with each
// handler it makes.
FUSIONCOMPUTE_EXPORT void _gobble_JSON_RPC_FusionCompute_Test_Handler(void* p)
{
  gobble_service_object<JSON_RPC_Handler>(p);
}

// Exported factory that builds a JSON_RPC_FusionCompute_Test_Handler and returns it as a
// JSON_RPC_Thread_Handler.
FUSIONCOMPUTE_EXPORT JSON_RPC_Thread_Handler* _make_JSON_RPC_FusionCompute_Test_Handler(
    JSON_RPC_Handler_Exterminator* gobbler)
{
  return make_service_object<fusioncompute::JSON_RPC_FusionCompute_Test_Handler,
                             JSON_RPC_Thread_Handler>(
      gobbler, &_gobble_JSON_RPC_FusionCompute_Test_Handler);
}
