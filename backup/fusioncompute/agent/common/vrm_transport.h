#pragma once
// The log line of a VRM request that got no answer (refused connection, TLS failure, time-out):
// the transport's own reason, since the REST client's own error logging is off for VRM.
#include "platform/http/http_request.h"
#include "platform/http/json_restful_client.h"

namespace fusioncompute {

// Logs at LM_ERROR what the request came to when no answer came (req.status() is 0); says
// nothing when VRM answered.
void log_vrm_transport_failure(const JSON_RESTful_Client& client, const HTTP_Request& req);

} // namespace fusioncompute
