/*
 * Turns the stored settings into a connected connection. open() resolves the host, then either
 * connects a plain socket or, with TLS, reads the resource's certificates, builds a client context
 * that trusts only them and checks the peer against the dialled host before connecting. Every
 * failure is logged and returns an empty pointer. The token is only held here and wiped on
 * destruction.
 */
#include "backup/fusioncompute/agent/transfer/transfer_session.h"

#include "backup/fusioncompute/agent/transfer/transfer_sock_connection.h"
#include "backup/fusioncompute/agent/transfer/transfer_ssl_sock_connection.h"
#include "backup/qorv/make_unique_nothrow.h"
#include "backup/qorv/openssl_free.h"
#include "platform/security/secure_memset.h"

#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_errno.h>
#include <ace/SSL/SSL_Context.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

namespace fusioncompute {
namespace {

using BIO_Ptr = std::unique_ptr<BIO, BIO_Free_Trait>;
using X509_Ptr = std::unique_ptr<X509, X509_Free_Trait>;

// Supplies no pass phrase, so reading the certificate never stops to prompt for one.
int no_pass_phrase(char*, int, int, void*)
{
  return 0;
}

// The certificates of a PEM text (a bundle may hold several), or the one DER certificate.
bool read_certificates(const std::string& cert, std::vector<X509_Ptr>& out)
{
  ERR_clear_error();
  // The memory BIO reads cert's bytes in place, so cert must stay unchanged while bio lives.
  BIO_Ptr bio(BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size())));
  if (!bio) {
    unsigned long const e = ERR_get_error();
    ACE_ERROR((LM_ERROR, "Failed to allocate BIO memory: error: %d, %s\n", static_cast<int>(e),
               ERR_reason_error_string(e) != nullptr ? ERR_reason_error_string(e) : ""));
    return false;
  }
  // Reads PEM blocks until none is left, keeping every certificate, so a bundle yields all of its
  // anchors.
  for (;;) {
    X509_Ptr x(PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr));
    if (!x)
      break;
    out.push_back(std::move(x));
  }
  if (out.empty()) {
    // Only when no PEM certificate was found, the same bytes are read again as one DER
    // certificate. A fresh BIO is needed because the first one was consumed.
    BIO_Ptr der(BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size())));
    X509_Ptr x(der ? d2i_X509_bio(der.get(), nullptr) : nullptr);
    if (x)
      out.push_back(std::move(x));
  }
  if (out.empty()) {
    // The last queued error is logged, then the queue is cleared so later OpenSSL calls on this
    // thread do not see it.
    unsigned long const e = ERR_peek_last_error();
    ACE_ERROR((LM_ERROR, "Failed to read x509 from bio: error: %d, %s\n", static_cast<int>(e),
               ERR_reason_error_string(e) != nullptr ? ERR_reason_error_string(e) : ""));
    ERR_clear_error();
    return false;
  }
  // A PEM text read to its end leaves a "no start line" error behind.
  ERR_clear_error();
  return true;
}

// Trust exactly the given certificates, and require the peer's certificate to name the host.
bool configure_verification(ACE_SSL_Context& ctx, const std::vector<X509_Ptr>& anchors,
                            const std::string& host)
{
  SSL_CTX* const c = ctx.context();
  if (c == nullptr)
    return false;
  X509_STORE* const store = X509_STORE_new();
  if (store == nullptr)
    return false;
  // The context owns the store from here; it replaces any default trust locations.
  SSL_CTX_set_cert_store(c, store);
  // From here on the context frees the store, so the early returns below leave nothing behind.
  for (const X509_Ptr& x : anchors)
    if (X509_STORE_add_cert(store, x.get()) != 1)
      return false;
  X509_VERIFY_PARAM* const param = SSL_CTX_get0_param(c);
  // The handed-out certificate is the anchor even when it is not a self-signed root.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Sixteen bytes fit an IPv6 address. An IPv4 or IPv6 literal is matched against the
  // certificate's IP addresses, and any other text is matched as a DNS name.
  unsigned char addr[16];
  bool const is_ip = inet_pton(AF_INET, host.c_str(), addr) == 1 ||
                     inet_pton(AF_INET6, host.c_str(), addr) == 1;
  int const ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1)
    return false;
  // Turns on peer verification, so a certificate that fails the checks above fails the handshake.
  ctx.set_verify_peer(1, 1, 0);
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // A peer that closes without a close message reads as a closed peer.
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Fewer, larger socket reads for disk data.
  SSL_CTX_set_read_ahead(c, 1);
  return true;
}

} // namespace

Transfer_Session::Transfer_Session(const std::string& host, uint16_t port, bool ssl,
                                   const std::string& cert, const std::string& token,
                                   int connect_timeout_seconds, int send_timeout_seconds,
                                   int recv_timeout_seconds)
  : host_(host), port_(port), ssl_(ssl), cert_(cert), token_(token),
    connect_timeout_seconds_(connect_timeout_seconds), send_timeout_seconds_(send_timeout_seconds),
    recv_timeout_seconds_(recv_timeout_seconds)
{
}

Transfer_Session::~Transfer_Session()
{
  // An empty token has nothing to wipe, and the check avoids taking the address of its first
  // character.
  if (!token_.empty())
    secure_memset(&token_[0], 0, token_.size());
}

std::shared_ptr<Transfer_Connection> Transfer_Session::open()
{
  // The seconds are turned into ACE time values. A zero passed on means no limit to the
  // connection.
  ACE_Time_Value const connect_timeout(connect_timeout_seconds_);
  ACE_Time_Value const send_timeout(send_timeout_seconds_);
  ACE_Time_Value const recv_timeout(recv_timeout_seconds_);
  ACE_INET_Addr addr;
  // AF_UNSPEC lets the name resolve to an IPv4 or an IPv6 address, and the 1 takes port_ in host
  // byte order.
  if (addr.set(port_, host_.c_str(), 1, AF_UNSPEC) != 0) {
    ACE_ERROR((LM_ERROR,
               "Failed to resolve host '%s:%u' to open transfer session, errno=%d, %m\n",
               host_.c_str(), static_cast<unsigned>(port_), ACE_OS::last_error()));
    return nullptr;
  }
  if (!ssl_) {
    std::shared_ptr<Transfer_SOCK_Connection> conn(
        make_unique_nothrow<Transfer_SOCK_Connection>(connect_timeout, send_timeout,
                                                      recv_timeout));
    // An empty pointer from the allocation is reported as ENOMEM to the caller.
    if (!conn) {
      errno = ENOMEM;
      return nullptr;
    }
    int const rc = conn->connect(addr);
    if (rc != 0) {
      ACE_ERROR((LM_ERROR, "Failed to connect %s:%d. error: %d, rc: %d\n", host_.c_str(),
                 static_cast<int>(port_), conn->error(), rc));
      return nullptr;
    }
    return conn;
  }

  std::vector<X509_Ptr> anchors;
  // The certificates are read before any context or socket exists, so a bad certificate fails
  // before anything is dialled.
  if (!read_certificates(cert_, anchors))
    return nullptr;
  ACE_SSL_Context ctx;
  // The version-flexible client mode is used, and configure_verification raises its minimum to TLS
  // 1.2.
  if (ctx.set_mode(ACE_SSL_Context::SSLv23_client) != 0 ||
      !configure_verification(ctx, anchors, host_)) {
    // The first queued OpenSSL error is logged, and the queue is cleared.
    unsigned long const e = ERR_get_error();
    ERR_clear_error();
    ACE_ERROR((LM_ERROR, "Failed to set up TLS for %s:%d: error: %d\n", host_.c_str(),
               static_cast<int>(port_), static_cast<int>(e)));
    return nullptr;
  }
  std::shared_ptr<Transfer_SSL_SOCK_Connection> conn(
      make_unique_nothrow<Transfer_SSL_SOCK_Connection>(connect_timeout, send_timeout,
                                                        recv_timeout));
  if (!conn) {
    errno = ENOMEM;
    return nullptr;
  }
  int const rc = conn->connect(addr, &ctx);
  if (rc != 0) {
    ACE_ERROR((LM_ERROR, "Failed to connect %s:%d by SSL. error: %d, rc: %d\n", host_.c_str(),
               static_cast<int>(port_), conn->error(), rc));
    // A failed certificate check is logged separately from the connect error, with OpenSSL's text
    // for the verify result.
    if (conn->verify_result() != X509_V_OK)
      ACE_ERROR((LM_ERROR, "The certificate of CNA %s:%d was refused: %s\n", host_.c_str(),
                 static_cast<int>(port_), X509_verify_cert_error_string(conn->verify_result())));
    return nullptr;
  }
  return conn;
}

} // namespace fusioncompute
