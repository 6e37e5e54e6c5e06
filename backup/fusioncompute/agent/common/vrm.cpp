// The VRM session: construction, login entries, login and the four request verbs.
#include "backup/fusioncompute/agent/common/vrm.h"

#include "backup/fusioncompute/agent/common/vrm_transport.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/http_base.h"
#include "backup/qorv/string_format.h"
#include "platform/host/host_manager.h"

#include <ace/Log_Msg.h>
#include <ace/SSL/SSL_Context.h>

#include <exception>
#include <memory>
#include <new>

namespace fusioncompute {

namespace {

// HTTP's answer to a request whose credentials (here: the token) the server does not take.
constexpr int HTTP_STATUS_UNAUTHORIZED = 401;
// The first of HTTP's answers that say the server failed, not the request.
constexpr int HTTP_STATUS_SERVER_ERROR = 500;

// Sendings of one request at most. A token that VRM dropped costs one more, and so does each
// renewal by another thread while the request was out. Renewals come once per token validity, so
// this only guards against a loop; a small bound would fail requests of busy workers that a
// few renewals in a row happen to overtake.
constexpr int MAX_SENDS = 16;

} // namespace

bool Vrm::is_account_refusal(int rc)
{
  switch (rc) {
  case VRM_ERR_INVALID_AUTH:
  case VRM_ERR_LOCK_ACCOUNT:
  case VRM_ERR_ACCOUNT_LOCKED:
  case VRM_ERR_ACCOUNT_DISABLED:
  case VRM_ERR_ACCOUNT_AUTO_LOCKED:
    return true;
  default:
    return false;
  }
}

Vrm::Vrm(const char* host, uint16_t port, bool ssl) : client_(true), token_(client_)
{
  // The session frees the context once it owns it; until then this does.
  std::unique_ptr<ACE_SSL_Context> ctx(new (std::nothrow) ACE_SSL_Context());
  // Without a session every request fails with the reason, which the login hands on.
  std::string why;
  HTTP_Session_var session = HTTP_Session_Factory::create(
      host, port, ssl, nullptr, DEFAULT_IDLE_CONNECTIONS, ctx.get(), true,
      DEFAULT_SOCKET_SEND_TIMEOUT, DEFAULT_SOCKET_RECV_TIMEOUT,
      Host_Manager::instance()->vrm_connect_timeout(), 0, &why);
  client_.reset(session, why);
  if (!client_) {
    ACE_ERROR((LM_ERROR, "Failed to create FusionCompute VRM http session: %s.\n",
               why.c_str()));
    client_.logging_error(false);
    return;
  }
  ctx.release();
  client_.logging_error(false);
}

Vrm::~Vrm()
{
  logout();
}

void Vrm::login_error_msg(int err, std::string& msg)
{
  switch (err) {
  case VRM_ERR_OK:
    msg = "Login successfully.";
    break;
  case VRM_ERR_INVALID_AUTH:
    msg = "Invalid username or password.";
    break;
  case VRM_ERR_LOCK_ACCOUNT:
  case VRM_ERR_ACCOUNT_LOCKED:
  case VRM_ERR_ACCOUNT_AUTO_LOCKED:
    msg = "This account has been locked.";
    break;
  case VRM_ERR_ACCOUNT_DISABLED:
    msg = "This account is disabled.";
    break;
  default:
    msg = "Other error.";
    break;
  }
}

bool Vrm::get_login_uri(Ver_Uri_Map& ver_uris_, std::string* reason)
{
  HTTP_Request req(HTTP_METHOD_GET, "/service/versions", false);
  req.headers().put("Accept", "application/json;charset=UTF-8", true);
  HTTP_Response response;
  json_spirit::Value reply;
  if (!client_.get(req, response, &reply)) {
    if (req.status() != 0)
      ACE_ERROR((LM_ERROR, "VRM answered the query of its versions with HTTP status %d.\n",
                 req.status()));
    log_vrm_transport_failure(client_, req);
    if (reason != nullptr)
      *reason = req.status() != 0
                    ? "VRM answered the query of its versions with HTTP status " +
                          std::to_string(req.status())
                    : "VRM could not be reached: " +
                          (req.error().empty() ? std::string("no HTTP session") : req.error());
    return false;
  }
  try {
    const json_spirit::Array& versions =
        json_spirit::object_get_array_or_throw(reply.get_obj(), "versions");
    for (const json_spirit::Value& v : versions) {
      const json_spirit::Object& entry = v.get_obj();
      std::string& login_uri = ver_uris_[json_spirit::object_get_str_or_throw(entry, "version")];
      login_uri = json_spirit::object_get_str_or_throw(entry, "loginUri");
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse the result from VRM: %s\n", e.what()));
    return false;
  }
  return true;
}

int Vrm::login(const char* ver, const char* uri, const char* user, const char* password)
{
  QORV_CHECK_NULL_OR_EMPTY(ver, -1);
  QORV_CHECK_NULL_OR_EMPTY(uri, -1);
  QORV_CHECK_NULL_OR_EMPTY(user, -1);
  QORV_CHECK_NULL_OR_EMPTY(password, -1);

  const snprintf_t<128> accept("application/json;charset=UTF-8;version=%s", ver);
  {
    std::lock_guard<std::mutex> guard(accept_lock_);
    accept_ = accept.c_str();
  }
  if (token_.get(user, password, uri, accept.c_str()) != nullptr)
    return VRM_ERR_OK;
  ACE_ERROR((LM_ERROR, "Failed to login VRM.\n"));
  const int err = token_.last_error();
  return err > 0 ? err : -1;  // a failed login never reads as VRM_ERR_OK
}

std::string Vrm::login_failure(int rc) const
{
  const HTTP_Session* const session = client_.session();
  const std::string where =
      session != nullptr ? " at " + session->host() + ":" + std::to_string(session->port()) : "";
  const std::string transport = rc == -1 ? token_.transport_error() : std::string();
  if (!transport.empty()) {
    std::string text = "Failed to reach VRM" + where + ": " + transport;
    if (text.back() != '.')
      text += '.';
    return text;
  }
  // A server failure (503 while VRM starts, say) is no verdict on the account: the status is the
  // reason, whatever code came with it. An account code keeps its own text.
  const int status = token_.refusal_status();
  if (status >= HTTP_STATUS_SERVER_ERROR && !is_account_refusal(rc))
    return "VRM" + where + " answered the login with HTTP status " + std::to_string(status) +
           (rc > 0 ? " and error code " + std::to_string(rc) : std::string()) + ".";
  std::string msg;
  login_error_msg(rc, msg);
  return msg;
}

bool Vrm::logged_in()
{
  std::string token;
  return token_.get(token);
}

bool Vrm::logout()
{
  return token_.clear();
}

bool Vrm::get(const char* uri, json_spirit::Value& res, bool encoded, int* status)
{
  if (status != nullptr)
    *status = 0;
  QORV_CHECK_NULL_OR_EMPTY(uri, false);
  HTTP_Request req(HTTP_METHOD_GET, uri, encoded);
  const bool ok = act(req, &res, nullptr);
  if (status != nullptr)
    *status = req.status();
  return ok;
}

bool Vrm::put(const char* uri, const json_spirit::Value& params, json_spirit::Value* resp)
{
  QORV_CHECK_NULL_OR_EMPTY(uri, false);
  HTTP_Request req(HTTP_METHOD_PUT, uri, false);
  return act(req, resp, &params);
}

bool Vrm::post(const char* uri, const json_spirit::Value& params, json_spirit::Value& resp)
{
  QORV_CHECK_NULL_OR_EMPTY(uri, false);
  HTTP_Request req(HTTP_METHOD_POST, uri, false);
  return act(req, &resp, &params);
}

bool Vrm::del(const char* uri, const json_spirit::Value* params, json_spirit::Value* resp,
              int* status)
{
  if (status != nullptr)
    *status = 0;
  QORV_CHECK_NULL_OR_EMPTY(uri, false);
  HTTP_Request req(HTTP_METHOD_DELETE, uri, false);
  const bool ok = act(req, resp, params);
  if (status != nullptr)
    *status = req.status();
  return ok;
}

std::string Vrm::accept() const
{
  std::lock_guard<std::mutex> guard(accept_lock_);
  return accept_;
}

bool Vrm::get_basic_http_header(HTTP_Headers& headers, std::string* token)
{
  std::string t;
  if (!token_.get(t)) {
    ACE_ERROR((LM_ERROR, "Failed to get token of VRM.\n"));
    return false;
  }
  headers.put("X-Auth-Token", t.c_str(), true);
  headers.put("Accept", accept().c_str(), true);
  if (token != nullptr)
    token->swap(t);
  return true;
}

bool Vrm::act(HTTP_Request& req, json_spirit::Value* res, const json_spirit::Value* data)
{
  std::string token;
  if (!get_basic_http_header(req.headers(), &token))
    return false;
  switch (req.method()) {
  case HTTP_METHOD_GET:
  case HTTP_METHOD_POST:
  case HTTP_METHOD_PUT:
  case HTTP_METHOD_DELETE:
    break;
  default:
    ACE_ERROR((LM_ERROR, "Unsupported method '%d'\n", static_cast<int>(req.method())));
    return false;
  }

  bool logged_in_again = false;
  for (int sent = 1;; ++sent) {
    token_.update_expire_time();
    if (send_i(req, res, data))
      return true;
    log_vrm_transport_failure(client_, req);
    if (req.status() != HTTP_STATUS_UNAUTHORIZED || sent == MAX_SENDS)
      return false;
    // Dropping and the test whether another thread got there first are one step, so that a
    // refusal that several requests met counts once.
    if (token_.discard(token)) {
      // VRM dropped the token before its time (expired or logged out on its side): log in
      // afresh and send the request once more. A second such refusal is final.
      if (logged_in_again)
        return false;
      logged_in_again = true;
      ACE_DEBUG((LM_INFO, "VRM refused the token of the session, logging in again.\n"));
    }
    // Otherwise another thread renewed the token (and logged the old one out) or dropped it
    // while this request was on its way: it goes again with the new one, which the header call
    // logs in for when it is not there yet.
    if (!get_basic_http_header(req.headers(), &token))
      return false;
  }
}

bool Vrm::send_i(HTTP_Request& req, json_spirit::Value* res, const json_spirit::Value* data)
{
  switch (req.method()) {
  case HTTP_METHOD_GET:
    return client_.get(req, res);
  case HTTP_METHOD_POST:
    return client_.post(req, data, res);
  case HTTP_METHOD_PUT:
    return client_.put(req, data, res);
  case HTTP_METHOD_DELETE: {
    HTTP_Response response;
    return client_.del(req, data, response, res);
  }
  default:
    return false;
  }
}

} // namespace fusioncompute
