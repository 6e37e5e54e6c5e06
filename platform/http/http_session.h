#pragma once
// A keep-alive HTTP(S) session to one host and port. Requests from any number of threads share
// it: each takes an idle connection (or opens one), and gives it back afterwards, keeping at most
// max_idle_connections idle. TLS verifies the peer against the system CA store plus the CA file
// of the TLS settings, unless the settings switch verification off.
#include "platform/http/cgi_response.h"
#include "platform/http/http_request.h"
#include "platform/http/tls_settings.h"
#include "platform/runtime/intrusive_refcountable.h"

#include <ace/Intrusive_Auto_Ptr.h>
#include <ace/Thread_Mutex.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class ACE_SSL_Context;
typedef void CURL;
typedef struct x509_st X509;
struct CA_Bundle;

class HTTP_Session : public ACE_Intrusive_Refcountable_T<HTTP_Session, ACE_Thread_Mutex> {
public:
  // The largest answer body read; a longer one fails the request.
  static constexpr std::size_t max_body_size = 64u << 20;

  ~HTTP_Session() override;
  HTTP_Session(const HTTP_Session&) = delete;
  HTTP_Session& operator=(const HTTP_Session&) = delete;

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  bool ssl() const { return ssl_; }
  bool verify_peer() const { return tls_.verify_peer; }

  // Sends the request (with body when given) and reads the whole answer into response (status,
  // headers) and reply_body. False when no complete answer came: req.error() says why, and
  // req.status() is 0. keep_alive false closes the connection after the answer.
  bool send(HTTP_Request& req, const std::string* body, CGI_Response& response,
            std::string& reply_body, bool keep_alive);

  // Connections opened so far (a test sees keep-alive reuse by this number staying put).
  std::size_t connections_opened() const;

private:
  friend class HTTP_Session_Factory;
  HTTP_Session() = default;

  // False with the reason in `why`.
  bool init_i(const char* host, uint16_t port, bool ssl, const char* local_addr,
              std::size_t max_idle, int send_timeout, int recv_timeout, int connect_timeout,
              std::string& why);
  CURL* acquire_i();
  void release_i(CURL* h, bool reusable);
  static int ssl_ctx_cb_i(CURL*, void* ssl_ctx, void* self);

  std::string host_;
  uint16_t port_ = 0;
  bool ssl_ = false;
  std::string local_addr_;
  std::string base_url_;  // "https://host:port"
  std::size_t max_idle_ = 0;
  long send_timeout_ = 0;
  long recv_timeout_ = 0;
  long connect_timeout_ = 0;
  TLS_Settings tls_;
  std::vector<X509*> extra_cas_;  // read once from tls_.ca_file; added to every TLS store
  const CA_Bundle* bundle_ = nullptr;  // the system bundle, added to every TLS store when verifying
  ACE_SSL_Context* ctx_ = nullptr;  // owned when delete_ctx_
  bool delete_ctx_ = false;

  mutable std::mutex lock_;  // guards idle_ and opened_
  std::vector<CURL*> idle_;
  std::size_t opened_ = 0;
};

using HTTP_Session_var = ACE_Intrusive_Auto_Ptr<HTTP_Session>;

class HTTP_Session_Factory {
public:
  // A session to host:port over TLS when ssl. local_addr (may be null) is the local address to
  // send from. Time-outs are seconds: connecting, and sending or receiving without progress.
  // With delete_ctx the session frees ctx when it is destroyed; when creation fails the caller
  // keeps ctx. flags: none defined yet, pass 0. Returns an empty pointer on failure (logged),
  // with the reason in *why when given ("the CA file '...' of FC_TLS_CA_FILE cannot be read:
  // ..."), for the client to hand on to every request it then cannot send.
  static HTTP_Session_var create(const char* host, uint16_t port, bool ssl, const char* local_addr,
                                 std::size_t max_idle_connections, ACE_SSL_Context* ctx,
                                 bool delete_ctx, int sock_send_timeout, int sock_recv_timeout,
                                 int sock_connect_timeout, unsigned long flags,
                                 std::string* why = nullptr);
};
