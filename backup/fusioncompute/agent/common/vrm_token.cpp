#include "backup/fusioncompute/agent/common/vrm_token.h"

#include "backup/fusioncompute/agent/common/restful_error.h"
#include "backup/fusioncompute/agent/common/vrm_transport.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/http_base.h"
#include "backup/qorv/string_format.h"
#include "platform/runtime/clock.h"

#include <ace/Log_Msg.h>

#include <cstdint>

namespace fusioncompute {

namespace {

// The refusals a login as local user cannot change: the account is locked or disabled. A wrong
// password is not among them, since VRM may answer a user that is no API user the same way.
constexpr int ACCOUNT_CODES[] = {10100113, 10100116, 10100117, 10100118};

// Validity assumed when a login answer does not give a usable one.
constexpr uint32_t DEFAULT_VALID_SECONDS = 600;
// The longest validity taken from VRM: a token that VRM may drop before its time is still
// renewed at least this often.
constexpr uint32_t MAX_VALID_SECONDS = 24 * 3600;

// Expiry times are taken on the process clock, so tests move them with an injected clock.
time_t now_i()
{
  return qorv::clock().now().sec();
}

} // namespace

Vrm_Token::Vrm_Token(JSON_RESTful_Client& client)
    : client_(client),
      user_type_(API_USER),
      auth_type_(LOCAL_AUTH),
      token_expire_time_(0),
      valid_second_(0),
      error_code_(0)
{
}

Vrm_Token::~Vrm_Token()
{
  clear();
}

const char* Vrm_Token::get(const char* user, const char* password, const char* uri,
                           const char* accept)
{
  QORV_CHECK_NULL_OR_EMPTY(user, nullptr);
  QORV_CHECK_NULL_OR_EMPTY(password, nullptr);
  QORV_CHECK_NULL_OR_EMPTY(uri, nullptr);
  QORV_CHECK_NULL_OR_EMPTY(accept, nullptr);

  std::lock_guard<std::mutex> guard(lock_);
  user_ = user;
  password_ = password;
  login_uri_ = uri;
  accept_ = accept;
  if (fresh_i(now_i())) {
    // The token stays with the user type it was had with.
    error_code_ = 0;
    return token_.c_str();
  }

  // A login starts from the API user, unless the local user logged this session in before.
  user_type_ = local_user_ok_ ? LOCAL_USER : API_USER;
  Attempt first;
  if (const char* const t = get_i(&first)) {
    local_user_ok_ = user_type_ == LOCAL_USER;
    return t;
  }
  // A transport failure, a locked or disabled account: the local user fares no better.
  if (user_type_ == LOCAL_USER || !first.refused || account_refusal_i(error_code_))
    return nullptr;
  ACE_DEBUG((LM_DEBUG, "Failed to login as API user, Try to login as local user.\n"));
  user_type_ = LOCAL_USER;
  const char* const t = get_i(nullptr);
  local_user_ok_ = t != nullptr;
  return t;
}

const char* Vrm_Token::get()
{
  std::lock_guard<std::mutex> guard(lock_);
  return get_i(nullptr);
}

bool Vrm_Token::get(std::string& token)
{
  std::lock_guard<std::mutex> guard(lock_);
  if (get_i(nullptr) == nullptr)
    return false;
  token.assign(token_.data(), token_.size());
  return true;
}

void Vrm_Token::update_expire_time()
{
  std::lock_guard<std::mutex> guard(lock_);
  if (token_.empty())
    return;
  const time_t now = now_i();
  if (token_expire_time_ - now < TOKEN_EXPIRED_SECONDS + 1)
    return;
  token_expire_time_ = now + valid_second_;
}

bool Vrm_Token::clear()
{
  std::lock_guard<std::mutex> guard(lock_);
  return clear_i();
}

bool Vrm_Token::discard(const std::string& token)
{
  std::lock_guard<std::mutex> guard(lock_);
  if (token_.empty() || token_.compare(0, token_.size(), token.data(), token.size()) != 0)
    return false;
  token_.wipe();
  token_expire_time_ = 0;
  return true;
}

int Vrm_Token::last_error() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return error_code_;
}

std::string Vrm_Token::transport_error() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return transport_error_;
}

int Vrm_Token::refusal_status() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return refusal_status_;
}

VRM_USER_TYPE Vrm_Token::user_type() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return user_type_;
}

// ---- under lock_ ----

bool Vrm_Token::fresh_i(time_t now) const
{
  return !token_.empty() && token_expire_time_ - now >= TOKEN_EXPIRED_SECONDS + 1;
}

const char* Vrm_Token::get_i(Attempt* attempt)
{
  error_code_ = -1;
  if (fresh_i(now_i())) {
    error_code_ = 0;
    return token_.c_str();
  }
  clear_i();  // a stale token that VRM no longer takes is replaced all the same

  QORV_CHECK_EMPTY(user_, nullptr);
  QORV_CHECK_EMPTY(password_, nullptr);
  QORV_CHECK_EMPTY(accept_, nullptr);
  QORV_CHECK_EMPTY(login_uri_, nullptr);

  Attempt local;
  Attempt& a = attempt != nullptr ? *attempt : local;
  return login_i(a) ? token_.c_str() : nullptr;
}

bool Vrm_Token::login_i(Attempt& attempt)
{
  HTTP_Request req(HTTP_METHOD_POST, login_uri_.c_str(), false);
  HTTP_Headers& headers = req.headers();
  const snprintf_t<16> user_type("%d", static_cast<int>(user_type_));
  const snprintf_t<16> auth_type("%d", static_cast<int>(auth_type_));
  headers.put("X-Auth-User", user_.c_str(), true);
  headers.put("X-Auth-Key", password_.c_str(), true);
  headers.put("X-Auth-UserType", user_type.c_str(), true);
  headers.put("X-Auth-AuthType", auth_type.c_str(), true);
  headers.put("Accept", accept_.c_str(), true);

  HTTP_Response response;
  json_spirit::Value reply;
  const bool accepted = client_.request(req, nullptr, &response, &reply);
  attempt.answered = req.status() != 0;
  attempt.refused = attempt.answered && !accepted;
  transport_error_.clear();
  refusal_status_ = attempt.refused ? req.status() : 0;
  if (!attempt.answered) {
    log_vrm_transport_failure(client_, req);
    transport_error_ = req.error().empty() ? "no HTTP session" : req.error();
  }
  if (!accepted) {
    RESTful_Error err;
    if (err << reply) {
      // A code that does not read as a VRM code is a failure all the same, never success.
      const int code = err.parse_code();
      error_code_ = code > 0 ? code : -1;
      ACE_ERROR((LM_ERROR, "Failed to login VRM, errorCode: %s, errorDes: %s.\n", err.code.c_str(),
                 err.des.c_str()));
    }
    return false;
  }

  const char* const token = response.headers().get("X-Auth-Token", true);
  token_ = token != nullptr ? token : "";
  QORV_CHECK_EMPTY(token_, false);

  // "validity" is in milliseconds. A negative or oversized number would make a token that never
  // renews: it counts as missing.
  const json_spirit::Value* validity = nullptr;
  if (reply.type() == json_spirit::obj_type)
    validity = json_spirit::object_get_value(reply.get_obj(), "validity");
  uint64_t ms = 0;
  bool usable = false;
  if (validity != nullptr && validity->type() == json_spirit::int_type) {
    usable = validity->is_uint64() || validity->get_int64() >= 0;
    ms = validity->is_uint64() ? validity->get_uint64() : static_cast<uint64_t>(validity->get_int64());
  }
  if (usable && ms / 1000 > MAX_VALID_SECONDS) {
    valid_second_ = MAX_VALID_SECONDS;
    ACE_ERROR((LM_WARNING,
               "VRM gave its token a validity of %Q seconds; it is taken as %u seconds.\n",
               static_cast<ACE_UINT64>(ms / 1000), static_cast<unsigned>(MAX_VALID_SECONDS)));
  } else if (usable) {
    valid_second_ = static_cast<uint32_t>(ms / 1000);
  } else {
    valid_second_ = DEFAULT_VALID_SECONDS;
    ACE_ERROR((LM_WARNING, "Failed to get valid time of token.\n"));
  }
  token_expire_time_ = now_i() + valid_second_;
  error_code_ = 0;
  return true;
}

bool Vrm_Token::clear_i()
{
  if (token_.empty())
    return true;
  HTTP_Request req(HTTP_METHOD_DELETE, login_uri_.c_str(), false);
  req.headers().put("X-Auth-Token", token_.c_str(), true);
  if (!client_.del(req)) {
    log_vrm_transport_failure(client_, req);
    return false;
  }
  token_.wipe();
  token_expire_time_ = 0;
  return true;
}

bool Vrm_Token::account_refusal_i(int code)
{
  for (const int c : ACCOUNT_CODES)
    if (code == c)
      return true;
  return false;
}

} // namespace fusioncompute
