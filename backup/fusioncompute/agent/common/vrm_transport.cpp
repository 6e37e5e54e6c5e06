/*
 * Writes one error line for a VRM request that got no answer, naming host, port, method, URI and
 * the transport's reason; answered requests pass silently.
 */
#include "backup/fusioncompute/agent/common/vrm_transport.h"

#include "platform/http/http_method.h"

#include <ace/Log_Msg.h>

namespace fusioncompute {

void log_vrm_transport_failure(const JSON_RESTful_Client& client, const HTTP_Request& req)
{
  if (req.status() != 0)
    return;
  const char* const method = http_method_string(req.method());
  // Without a session the line shows "?" and port 0.
  const HTTP_Session* const session = client.session();
  ACE_ERROR((LM_ERROR, "Failed to reach VRM at %s:%d (%s %s): %s.\n",
             session != nullptr ? session->host().c_str() : "?",
             session != nullptr ? session->port() : 0, method != nullptr ? method : "?",
             req.uri().c_str(), req.error().empty() ? "no HTTP session" : req.error().c_str()));
}

} // namespace fusioncompute
