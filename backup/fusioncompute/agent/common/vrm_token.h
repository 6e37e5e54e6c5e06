#pragma once
// The login state of one VRM session: credentials, the token VRM handed out and when it is taken
// to expire. The token is renewed by itself: a token with TOKEN_EXPIRED_SECONDS or less left is
// logged out and replaced by a fresh login before it is handed out, and every request slides
// the expiry forward by the validity VRM reported.
//
// Threads share one holder (the disk workers of a VM renew their backup resources on one
// session at once): every member is guarded by lock_, and a renewal holds it for the whole
// logout and login, so that waiting threads take the fresh token instead of logging in again.
#include "platform/http/json_restful_client.h"
#include "platform/security/secure_string.h"

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace fusioncompute {

enum VRM_USER_TYPE { LOCAL_USER = 0, DOMAIN_USER = 1, API_USER = 2 };
enum VRM_AUTH_TYPE { LOCAL_AUTH = 0, DOMAIN_AUTH = 1 };

class Vrm_Token {
public:
  enum { TOKEN_EXPIRED_SECONDS = 30 };

  explicit Vrm_Token(JSON_RESTful_Client& client);
  // Logs out.
  ~Vrm_Token();
  Vrm_Token(const Vrm_Token&) = delete;
  Vrm_Token& operator=(const Vrm_Token&) = delete;

  // A login: stores the credentials and logs in as API user, then once more as local user when
  // VRM refused the API user (a wrong password included: VRM may answer a user that is no API
  // user so) unless the account is locked or disabled or no answer came. Once the local user
  // logged the session in, later logins go as local user straight away. The token, or null
  // with last_error() set. A fresh token is handed out without a request.
  const char* get(const char* user, const char* password, const char* uri, const char* accept);
  // The current token, renewed first when it is stale; null when none can be had. The pointer
  // is valid until the next renewal: threads that share the holder use get(std::string&).
  const char* get();
  // The same, copied out under the lock.
  bool get(std::string& token);

  // Slides the expiry of a fresh token to now + its validity.
  void update_expire_time();
  // Logs the token out (DELETE of the login URI); true when there was none or VRM took it.
  bool clear();
  // VRM refused `token` as unknown or expired: it is dropped without a logout (VRM has no use
  // for it any more). False, with nothing changed, when the holder no longer has it (another
  // thread renewed or dropped it already).
  bool discard(const std::string& token);

  // 0, -1 for a failure without a VRM code, or VRM's error code of the last token request.
  int last_error() const;
  // Why the last login request got no answer at all (the transport's own reason: a refused
  // connection, a TLS failure, a time-out); empty when VRM answered it.
  std::string transport_error() const;
  // The HTTP status with which VRM refused the last login request; 0 when it took it or no
  // answer came.
  int refusal_status() const;
  // The user type of the last login attempt (API_USER, or LOCAL_USER after a fallback).
  VRM_USER_TYPE user_type() const;

private:
  // What one login request came to.
  struct Attempt {
    bool answered = false;  // VRM sent an answer (a refusal included)
    bool refused = false;   // ... and it was a refusal
  };

  const char* get_i(Attempt* attempt);
  bool fresh_i(time_t now) const;
  bool clear_i();
  bool login_i(Attempt& attempt);
  static bool account_refusal_i(int code);

  JSON_RESTful_Client& client_;
  mutable std::mutex lock_;  // guards every member below
  std::string user_;
  qorv::Secure_String password_;  // wiped when released
  std::string accept_;
  std::string login_uri_;
  VRM_USER_TYPE user_type_;
  VRM_AUTH_TYPE auth_type_;
  qorv::Secure_String token_;
  time_t token_expire_time_;  // seconds on the process clock (qorv::clock())
  uint32_t valid_second_;
  int error_code_;
  std::string transport_error_;
  int refusal_status_ = 0;
  bool local_user_ok_ = false;  // a login as local user succeeded on this session
};

} // namespace fusioncompute
