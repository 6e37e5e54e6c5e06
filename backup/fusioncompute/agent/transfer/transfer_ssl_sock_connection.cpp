#include "backup/fusioncompute/agent/transfer/transfer_ssl_sock_connection.h"

#include "backup/fusioncompute/agent/transfer/sigpipe_guard.h"
#include "backup/qorv/check_macros.h"

#include <ace/ACE.h>
#include <ace/OS_NS_errno.h>
#include <ace/SSL/SSL_SOCK_Connector.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

namespace fusioncompute {

Transfer_SSL_SOCK_Connection::Transfer_SSL_SOCK_Connection(const ACE_Time_Value& connect_timeout,
                                                           const ACE_Time_Value& send_timeout,
                                                           const ACE_Time_Value& recv_timeout)
  : connect_timeout_(connect_timeout), send_timeout_(send_timeout), recv_timeout_(recv_timeout)
{
}

Transfer_SSL_SOCK_Connection::~Transfer_SSL_SOCK_Connection()
{
  disconnect();
}

int Transfer_SSL_SOCK_Connection::connect(const ACE_INET_Addr& addr, ACE_SSL_Context* ctx)
{
  disconnect();
  errno_ = 0;
  verify_result_ = X509_V_OK;
  broken_ = false;
  stream_.reset(new (std::nothrow) ACE_SSL_SOCK_Stream(ctx));
  if (!stream_ || stream_->ssl() == nullptr) {
    stream_.reset();
    errno = ENOMEM;
    errno_ = ENOMEM;
    return -1;
  }
  ERR_clear_error();
  ACE_SSL_SOCK_Connector connector;
  int rc;
  {
    Sigpipe_Guard const guard;
    rc = connector.connect(*stream_, addr, &connect_timeout_, ACE_Addr::sap_any, 0, 0, 0);
  }
  if (rc != 0) {
    errno_ = ACE_OS::last_error() != 0 ? ACE_OS::last_error() : ECONNREFUSED;
    verify_result_ = SSL_get_verify_result(stream_->ssl());
    broken_ = true;
    ERR_clear_error();
    return rc;
  }
  // From here the socket blocks, each send and receive call for at most its time-out: TLS
  // reads and writes then cost one system call per socket call, and a stalled peer still
  // fails them.
  int const one = 1;
  timeval const send_tv = send_timeout_;
  timeval const recv_tv = recv_timeout_;
  ACE_SOCK_Stream& peer = stream_->peer();
  if (peer.set_option(IPPROTO_TCP, TCP_NODELAY, const_cast<int*>(&one), sizeof one) != 0 ||
      peer.set_option(SOL_SOCKET, SO_SNDTIMEO, const_cast<timeval*>(&send_tv), sizeof send_tv) != 0 ||
      peer.set_option(SOL_SOCKET, SO_RCVTIMEO, const_cast<timeval*>(&recv_tv), sizeof recv_tv) != 0 ||
      ACE::clr_flags(stream_->get_handle(), ACE_NONBLOCK) != 0) {
    errno_ = ACE_OS::last_error();
    broken_ = true;
    disconnect();
    return -1;
  }
  return 0;
}

int Transfer_SSL_SOCK_Connection::disconnect()
{
  if (!stream_)
    return 0;
  if (broken_)
    SSL_set_quiet_shutdown(stream_->ssl(), 1);
  int rc;
  {
    Sigpipe_Guard const guard;
    rc = stream_->close();
  }
  ERR_clear_error();
  stream_.reset();
  return rc;
}

ssize_t Transfer_SSL_SOCK_Connection::transfer_i(bool sending, void* buf, size_t len)
{
  SSL* const ssl = stream_->ssl();
  auto* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  ERR_clear_error();
  while (done < len) {
    int const chunk = static_cast<int>(std::min<size_t>(len - done, INT_MAX));
    errno = 0;
    int const n = sending ? SSL_write(ssl, p + done, chunk) : SSL_read(ssl, p + done, chunk);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int const sys = errno;
    switch (SSL_get_error(ssl, n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // A blocking socket wants more only when a signal came or its time-out ran out.
      ERR_clear_error();
      if (sys == EINTR)
        continue;
      errno_ = ETIME;
      break;
    case SSL_ERROR_ZERO_RETURN:
      errno_ = ECONNRESET;
      broken_ = true;
      return 0;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      broken_ = true;
      if (sys == 0) {
        errno_ = ECONNRESET;
        return 0;
      }
      errno_ = sys;
      return -1;
    default:
      ERR_clear_error();
      errno_ = EPROTO;
      break;
    }
    broken_ = true;
    return -1;
  }
  return static_cast<ssize_t>(len);
}

ssize_t Transfer_SSL_SOCK_Connection::send_request(Transfer_Request& req)
{
  return send_n(req.data(), req.length());
}

ssize_t Transfer_SSL_SOCK_Connection::recv_response(Transfer_Response& rep)
{
  // The kind's length, not the header's field: a response object received into before (a
  // retried read) holds the peer's last data_length there.
  return recv_n(rep.data(), rep.expected_length());
}

ssize_t Transfer_SSL_SOCK_Connection::sendv_n(const iovec* iov, int count)
{
  QORV_CHECK_NULL(stream_, -1);
  Sigpipe_Guard const guard;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (iov[i].iov_len == 0)
      continue;
    ssize_t const n = transfer_i(true, iov[i].iov_base, iov[i].iov_len);
    if (n <= 0)
      return n;
    total += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(total);
}

ssize_t Transfer_SSL_SOCK_Connection::send_n(const void* buf, size_t len)
{
  QORV_CHECK_NULL(stream_, -1);
  Sigpipe_Guard const guard;
  return transfer_i(true, const_cast<void*>(buf), len);
}

ssize_t Transfer_SSL_SOCK_Connection::recv_n(void* buf, size_t len)
{
  QORV_CHECK_NULL(stream_, -1);
  return transfer_i(false, buf, len);
}

} // namespace fusioncompute
