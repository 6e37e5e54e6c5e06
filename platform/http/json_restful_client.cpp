/*
 * Sends JSON REST requests through a shared HTTP session and turns the answers into JSON values.
 * Each verb method only sets the request's method and hands over to request(). request() adds the
 * default headers, writes the body as JSON text, sends it through the session, then judges the
 * status and parses the answer. reset() sets the session and the reason for having none together,
 * and request() reads both.
 */
#include "platform/http/json_restful_client.h"

#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"

#include <ace/Log_Msg.h>
#include <ace/SSL/SSL_Context.h>

#include <memory>

JSON_RESTful_Client::JSON_RESTful_Client(bool keep_alive) : keep_alive_(keep_alive) {}

JSON_RESTful_Client::JSON_RESTful_Client(const char* host, uint16_t port, bool ssl, bool keep_alive)
  : keep_alive_(keep_alive)
{
  std::string why;
  // No local address, no SSL context and flags 0 are passed; when creation fails, `why` receives
  // the factory's reason for reset() to keep.
  HTTP_Session_var session =
      HTTP_Session_Factory::create(host, port, ssl, nullptr, DEFAULT_IDLE_CONNECTIONS, nullptr,
                                   false, DEFAULT_TIMEOUT, DEFAULT_TIMEOUT, DEFAULT_TIMEOUT, 0, &why);
  reset(session, why);
}

void JSON_RESTful_Client::reset(HTTP_Session_var session, const std::string& why_none)
{
  session_ = session;
  // The reason is kept only for an empty session, so a later reset with a working session drops a
  // stale reason.
  no_session_why_ = session.get() != nullptr ? std::string() : why_none;
}

bool JSON_RESTful_Client::get(HTTP_Request& req, json_spirit::Value* reply)
{
  req.method(HTTP_METHOD_GET);
  return request(req, nullptr, nullptr, reply);
}

bool JSON_RESTful_Client::get(HTTP_Request& req, CGI_Response& response, json_spirit::Value* reply)
{
  req.method(HTTP_METHOD_GET);
  return request(req, nullptr, &response, reply);
}

bool JSON_RESTful_Client::post(HTTP_Request& req, const json_spirit::Value* body, json_spirit::Value* reply)
{
  req.method(HTTP_METHOD_POST);
  return request(req, body, nullptr, reply);
}

bool JSON_RESTful_Client::put(HTTP_Request& req, const json_spirit::Value* body, json_spirit::Value* reply)
{
  req.method(HTTP_METHOD_PUT);
  return request(req, body, nullptr, reply);
}

bool JSON_RESTful_Client::del(HTTP_Request& req, CGI_Response& response, json_spirit::Value* reply)
{
  req.method(HTTP_METHOD_DELETE);
  return request(req, nullptr, &response, reply);
}

bool JSON_RESTful_Client::del(HTTP_Request& req, const json_spirit::Value* body, CGI_Response& response,
                              json_spirit::Value* reply)
{
  req.method(HTTP_METHOD_DELETE);
  return request(req, body, &response, reply);
}

bool JSON_RESTful_Client::del(HTTP_Request& req)
{
  req.method(HTTP_METHOD_DELETE);
  return request(req, nullptr, nullptr, nullptr);
}

bool JSON_RESTful_Client::request(HTTP_Request& req, const json_spirit::Value* body,
                                  CGI_Response* response, json_spirit::Value* reply)
{
  // The reply is cleared first, so every failure path, a failed send included, leaves it null
  // rather than holding an earlier value.
  if (reply != nullptr)
    *reply = json_spirit::Value();
  const char* const method = http_method_string(req.method());
  HTTP_Session_var const session = session_;  // held for the whole call
  if (session.get() == nullptr) {
    req.status(0);
    // An empty reason (none was given to reset) falls back to a generic text, so error() is never
    // empty here.
    req.error(no_session_why_.empty() ? std::string("no HTTP session") : no_session_why_);
    if (logging_error_)
      ACE_ERROR((LM_ERROR, "Failed to send HTTP request %s %s: %s.\n",
                 method != nullptr ? method : "?", req.uri().c_str(), req.error().c_str()));
    return false;
  }
  // A default header is put only when the request has no field of that name, so a value set on the
  // request wins.
  for (const HTTP_Headers::Field& f : headers_)
    if (req.headers().get(f.name.c_str(), true) == nullptr)
      req.headers().put(f.name.c_str(), f.value.c_str(), true);
  std::string text;
  if (body != nullptr)
    json_spirit::write_to(text, *body, true);
  // Without a caller's response, status and headers go into a local one, since the status is still
  // needed to judge acceptance.
  CGI_Response own(1);
  CGI_Response& head = response != nullptr ? *response : own;
  std::string answer;
  if (!session->send(req, body != nullptr ? &text : nullptr, head, answer, keep_alive_)) {
    if (logging_error_)
      ACE_ERROR((LM_ERROR, "Failed to send HTTP request %s %s to %s:%d: %s.\n", method != nullptr ? method : "?",
                 req.uri().c_str(), session->host().c_str(), session->port(), req.error().c_str()));
    return false;
  }
  // Only 200 to 299 count: 204 is accepted, while 301 or 404 is refused.
  bool const accepted = head.status() >= 200 && head.status() < 300;
  bool parsed = true;
  // An answer of blanks only, such as the empty body of a 204, is not parsed: parsed stays true
  // and the reply stays null.
  if (reply != nullptr && answer.find_first_not_of(" \t\r\n") != std::string::npos) {
    std::string err;
    parsed = json_spirit::read(answer, *reply, &err);
    // A parse error is logged only for an accepted answer, because a refusal is logged below
    // anyway.
    if (!parsed && accepted && logging_error_)
      ACE_ERROR((LM_ERROR, "Failed to parse the answer of HTTP request %s %s: %s.\n", method,
                 req.uri().c_str(), err.c_str()));
  }
  if (!accepted && logging_error_)
    ACE_ERROR((LM_ERROR, "HTTP request %s %s was refused with status %d.\n", method, req.uri().c_str(),
               head.status()));
  // A 2xx whose body is not JSON still returns false, and a refusal returns false even when its
  // body parsed.
  return accepted && parsed;
}
