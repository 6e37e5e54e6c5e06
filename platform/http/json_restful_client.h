#pragma once
// A REST client over an HTTP session: sends requests with JSON bodies and parses JSON answers.
// A request counts as accepted when the server answers 2xx. The answer's body is parsed into the
// reply whenever it is JSON, that of a refusal too (callers read error bodies); otherwise the
// reply is left null. Calls may come from several threads at once. Nothing of a request's
// headers or bodies is logged, since they carry passwords and tokens.
#include "platform/http/http_request.h"
#include "platform/http/http_session.h"
#include "platform/json/json_spirit_value.h"

#include <atomic>
#include <cstdint>
#include <string>

class JSON_RESTful_Client {
public:
  // keep_alive: reuse connections between requests.
  explicit JSON_RESTful_Client(bool keep_alive = true);
  // A client with a session of its own to host:port (TLS when ssl), default time-outs.
  JSON_RESTful_Client(const char* host, uint16_t port, bool ssl, bool keep_alive = true);
  JSON_RESTful_Client(const JSON_RESTful_Client&) = delete;
  JSON_RESTful_Client& operator=(const JSON_RESTful_Client&) = delete;

  enum {
    DEFAULT_IDLE_CONNECTIONS = 3,
    DEFAULT_TIMEOUT = 120,
  };

  // Binds the client to a session; not while requests of other threads are running. For an
  // empty session, `why_none` (the factory's reason) is what every request then fails with in
  // HTTP_Request::error(), so that the person reading it learns why nothing was sent.
  void reset(HTTP_Session_var session, const std::string& why_none = std::string());
  HTTP_Session* session() const { return session_.get(); }
  // False when the client has no session to send through.
  explicit operator bool() const { return session_.get() != nullptr; }

  // Whether a failed or refused request is logged (method, target and reason; never headers or
  // bodies). On by default.
  void logging_error(bool on) { logging_error_ = on; }
  bool logging_error() const { return logging_error_; }

  // Headers put on every request unless the request sets them itself (e.g. an access key).
  // Set them up before the client is shared between threads.
  HTTP_Headers& headers() { return headers_; }

  bool get(HTTP_Request& req, json_spirit::Value* reply);
  bool get(HTTP_Request& req, CGI_Response& response, json_spirit::Value* reply);
  bool post(HTTP_Request& req, const json_spirit::Value* body, json_spirit::Value* reply);
  bool put(HTTP_Request& req, const json_spirit::Value* body, json_spirit::Value* reply);
  bool del(HTTP_Request& req, CGI_Response& response, json_spirit::Value* reply);
  bool del(HTTP_Request& req, const json_spirit::Value* body, CGI_Response& response,
           json_spirit::Value* reply);
  // A DELETE whose answer body is read and dropped.
  bool del(HTTP_Request& req);
  // Any method, with an optional body; response (may be null) receives status and headers.
  bool request(HTTP_Request& req, const json_spirit::Value* body, CGI_Response* response,
               json_spirit::Value* reply);

private:
  HTTP_Session_var session_;
  std::string no_session_why_;  // set with session_
  bool const keep_alive_;
  std::atomic<bool> logging_error_{true};
  HTTP_Headers headers_;
};
