/*
 * Posts alerts to a REST alert service through a JSON client that init builds and send_alert uses;
 * send_alert returns false until an init has succeeded. init drops any previous client first, so a
 * failed re-init leaves the object unusable instead of keeping the old one.
 */
#include "platform/alert/restful_alert_client.h"

#include "platform/http/http_headers.h"
#include "platform/http/http_request.h"

#include <ace/Log_Msg.h>

#include <new>

const char* const RESTful_Alert_Client::PATH = "/k7/r/alert";

RESTful_Alert_Client::RESTful_Alert_Client() = default;
RESTful_Alert_Client::~RESTful_Alert_Client() = default;

bool RESTful_Alert_Client::init(const std::string& host, std::uint16_t port, bool ssl,
                                const std::string& access_key, int /*timeout_seconds*/,
                                int /*retries*/)
{
  client_.reset();
  if (host.empty() || port == 0)
    return false;
  // With nothrow new, a failed allocation returns false instead of throwing; !*c rejects a client
  // that reports itself unusable.
  std::unique_ptr<JSON_RESTful_Client> c(new (std::nothrow)
                                             JSON_RESTful_Client(host.c_str(), port, ssl, true));
  if (!c || !*c)
    return false;
  if (c->headers().put(HTTP_HEAD_X_ACCESS_KEY, access_key.c_str()) != 0)
    return false;
  // The client is kept only after the access key header has been set, so a usable client always
  // carries the key.
  client_ = std::move(c);
  return true;
}

bool RESTful_Alert_Client::send_alert(std::int64_t error_id, const json_spirit::Value& params,
                                      int count, const char*, const char*, const char*,
                                      const char*, const time_t*, const time_t*, int)
{
  if (!client_)
    return false;
  json_spirit::Object body;
  body["error_id"] = static_cast<long long>(error_id);
  body["params"] = params;
  body["count"] = count;
  // The time sent is the moment of sending, in seconds; the caller's first and last times are
  // ignored.
  body["time"] = static_cast<long long>(::time(nullptr));
  const json_spirit::Value v(std::move(body));
  HTTP_Request req(HTTP_METHOD_POST, PATH);
  json_spirit::Value reply;
  // The reply is parsed into a local value and dropped; the result is post's success alone.
  return client_->post(req, &v, &reply);
}
