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
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
  // A zero time-out means no limit (ACE would take it as "do not block" and fail at once).
  const ACE_Time_Value* const limit =
      connect_timeout_ == ACE_Time_Value::zero ? nullptr : &connect_timeout_;
  int rc;
  {
    Sigpipe_Guard const guard;
    rc = connector.connect(*stream_, addr, limit, ACE_Addr::sap_any, 0, 0, 0);
  }
  if (rc != 0) {
    errno_ = ACE_OS::last_error() != 0 ? ACE_OS::last_error() : ECONNREFUSED;
    verify_result_ = SSL_get_verify_result(stream_->ssl());
    broken_ = true;
    ERR_clear_error();
    return rc;
  }
  // From here the socket does not block: a TLS read or write that wants the socket waits for
  // it in poll, with the time left to the whole message. (A blocking socket with a time-out
  // per call would let a peer that sends a byte at a time hold a receive for ever.) The
  // socket time-outs bound the close message, sent with the socket blocking again.
  int const one = 1;
  timeval const send_tv = send_timeout_;
  timeval const recv_tv = recv_timeout_;
  ACE_SOCK_Stream& peer = stream_->peer();
  if (peer.set_option(IPPROTO_TCP, TCP_NODELAY, const_cast<int*>(&one), sizeof one) != 0 ||
      peer.set_option(SOL_SOCKET, SO_SNDTIMEO, const_cast<timeval*>(&send_tv), sizeof send_tv) != 0 ||
      peer.set_option(SOL_SOCKET, SO_RCVTIMEO, const_cast<timeval*>(&recv_tv), sizeof recv_tv) != 0 ||
      ACE::set_flags(stream_->get_handle(), ACE_NONBLOCK) != 0) {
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
  else if (stream_->get_handle() != ACE_INVALID_HANDLE)
    ACE::clr_flags(stream_->get_handle(), ACE_NONBLOCK);  // the close message then goes out whole
  int rc;
  {
    Sigpipe_Guard const guard;
    rc = stream_->close();
  }
  ERR_clear_error();
  stream_.reset();
  return rc;
}

int Transfer_SSL_SOCK_Connection::wait_i(short events, const Transfer_Deadline& deadline)
{
  for (;;) {
    std::chrono::microseconds limit;
    if (!deadline.wait_limit(limit))
      return 0;
    // Rounded up, so that a wait never ends just before the deadline and spins.
    auto const ms = std::min<long long>((limit.count() + 999) / 1000, INT_MAX);
    pollfd p{stream_->get_handle(), events, 0};
    int const rc = ::poll(&p, 1, static_cast<int>(ms));
    if (rc > 0)
      return 1;  // ready, or an error or hang-up the next TLS call reports
    if (rc == 0 && !deadline.unlimited())
      return 0;  // no progress within the time-out, or the deadline passed
    if (rc < 0 && errno != EINTR)
      return -1;
  }
}

ssize_t Transfer_SSL_SOCK_Connection::transfer_i(bool sending, void* buf, size_t len,
                                                 const Transfer_Deadline& deadline)
{
  SSL* const ssl = stream_->ssl();
  auto* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  ERR_clear_error();
  while (done < len) {
    // A write that wanted the socket is called again with the same bytes, as TLS requires.
    int const chunk = static_cast<int>(std::min<size_t>(len - done, INT_MAX));
    errno = 0;
    int const n = sending ? SSL_write(ssl, p + done, chunk) : SSL_read(ssl, p + done, chunk);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int const sys = errno;
    int const e = SSL_get_error(ssl, n);
    switch (e) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: {
      ERR_clear_error();
      int const ready = wait_i(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (ready > 0)
        continue;
      errno_ = ready == 0 ? ETIME : errno;
      break;
    }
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
  size_t bytes = 0;
  for (int i = 0; i < count; ++i)
    bytes += iov[i].iov_len;
  Transfer_Deadline const deadline(send_timeout_, bytes);  // one for the whole message
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (iov[i].iov_len == 0)
      continue;
    ssize_t const n = transfer_i(true, iov[i].iov_base, iov[i].iov_len, deadline);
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
  return transfer_i(true, const_cast<void*>(buf), len, Transfer_Deadline(send_timeout_, len));
}

ssize_t Transfer_SSL_SOCK_Connection::recv_n(void* buf, size_t len)
{
  QORV_CHECK_NULL(stream_, -1);
  return transfer_i(false, buf, len, Transfer_Deadline(recv_timeout_, len));
}

} // namespace fusioncompute
