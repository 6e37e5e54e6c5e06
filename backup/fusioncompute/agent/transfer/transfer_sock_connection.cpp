#include "backup/fusioncompute/agent/transfer/transfer_sock_connection.h"

#include <ace/OS_NS_errno.h>
#include <ace/SOCK_Connector.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace fusioncompute {

Transfer_SOCK_Connection::Transfer_SOCK_Connection(const ACE_Time_Value& connect_timeout,
                                                   const ACE_Time_Value& send_timeout,
                                                   const ACE_Time_Value& recv_timeout)
  : connect_timeout_(connect_timeout), send_timeout_(send_timeout), recv_timeout_(recv_timeout)
{
}

Transfer_SOCK_Connection::~Transfer_SOCK_Connection()
{
  disconnect();
}

int Transfer_SOCK_Connection::connect(const ACE_INET_Addr& addr)
{
  disconnect();
  errno_ = 0;
  ACE_SOCK_Connector connector;
  // A zero time-out means no limit (ACE would take it as "do not block" and fail at once).
  const ACE_Time_Value* const limit =
      connect_timeout_ == ACE_Time_Value::zero ? nullptr : &connect_timeout_;
  int const rc = connector.connect(stream_, addr, limit, ACE_Addr::sap_any, 0, 0, 0, 0);
  if (rc != 0) {
    errno_ = ACE_OS::last_error();
    return rc;
  }
  connected_ = true;
  // Requests are small and answered one at a time: each leaves at once. The socket blocks,
  // each call for at most the time left to its message (set before the call), so that a 2 MiB
  // reply is received in one call and a stalled or dripping peer still fails it.
  int const one = 1;
  send_armed_ = recv_armed_ = std::chrono::microseconds(0);
  if (stream_.set_option(IPPROTO_TCP, TCP_NODELAY, const_cast<int*>(&one), sizeof one) != 0 ||
      stream_.disable(ACE_NONBLOCK) != 0) {
    errno_ = ACE_OS::last_error();
    disconnect();
    return -1;
  }
  return 0;
}

int Transfer_SOCK_Connection::arm_i(int option, const Transfer_Deadline& deadline,
                                    std::chrono::microseconds& armed)
{
  if (deadline.unlimited())
    return 1;
  std::chrono::microseconds limit;
  if (!deadline.wait_limit(limit))
    return 0;
  // The option usually holds the time-out already; a few milliseconds either way do not
  // matter and spare a system call.
  constexpr std::chrono::microseconds slack = std::chrono::milliseconds(20);
  if (armed.count() == 0 || armed > limit + slack || armed + slack < limit) {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
    if (stream_.set_option(SOL_SOCKET, option, &tv, sizeof tv) != 0)
      return -1;
    armed = limit;
  }
  return 1;
}

int Transfer_SOCK_Connection::disconnect()
{
  if (!connected_)
    return 0;
  connected_ = false;
  return stream_.close();
}

ssize_t Transfer_SOCK_Connection::failed_i(ssize_t n)
{
  if (n == 0) {
    errno_ = ECONNRESET;
  } else {
    int const e = errno;
    // A call that waited out its time-out reports EAGAIN.
    errno_ = e == EAGAIN || e == EWOULDBLOCK ? ETIME : e != 0 ? e : EIO;
    errno = errno_;
  }
  return n;
}

ssize_t Transfer_SOCK_Connection::timed_out_i()
{
  errno_ = ETIME;
  errno = ETIME;
  return -1;
}

ssize_t Transfer_SOCK_Connection::send_request(Transfer_Request& req)
{
  return send_n(req.data(), req.length());
}

ssize_t Transfer_SOCK_Connection::recv_response(Transfer_Response& rep)
{
  // The kind's length, not the header's field: a response object received into before (a
  // retried read) holds the peer's last data_length there.
  return recv_n(rep.data(), rep.expected_length());
}

ssize_t Transfer_SOCK_Connection::sendv_n(const iovec* iov, int count)
{
  if (count < 0) {
    errno = EINVAL;
    return failed_i(-1);
  }
  // Advanced on a copy, so that a caller may send the same vector again.
  std::vector<iovec> left(iov, iov + count);
  size_t bytes = 0;
  for (const iovec& v : left)
    bytes += v.iov_len;
  Transfer_Deadline const deadline(send_timeout_, bytes);
  size_t total = 0;
  size_t first = 0;
  while (first < left.size()) {
    int const armed = arm_i(SO_SNDTIMEO, deadline, send_armed_);
    if (armed == 0)
      return timed_out_i();
    if (armed < 0)
      return failed_i(-1);
    msghdr msg{};
    msg.msg_iov = left.data() + first;
    msg.msg_iovlen = left.size() - first;
    ssize_t const n = ::sendmsg(stream_.get_handle(), &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return failed_i(-1);
    total += static_cast<size_t>(n);
    size_t sent = static_cast<size_t>(n);
    while (first < left.size() && sent >= left[first].iov_len) {
      sent -= left[first].iov_len;
      ++first;
    }
    if (first < left.size()) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + sent;
      left[first].iov_len -= sent;
    }
  }
  return static_cast<ssize_t>(total);
}

ssize_t Transfer_SOCK_Connection::send_n(const void* buf, size_t len)
{
  auto const* p = static_cast<const char*>(buf);
  Transfer_Deadline const deadline(send_timeout_, len);
  size_t done = 0;
  while (done < len) {
    int const armed = arm_i(SO_SNDTIMEO, deadline, send_armed_);
    if (armed == 0)
      return timed_out_i();
    if (armed < 0)
      return failed_i(-1);
    ssize_t const n = ::send(stream_.get_handle(), p + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return failed_i(n < 0 ? -1 : 0);
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

ssize_t Transfer_SOCK_Connection::recv_n(void* buf, size_t len)
{
  auto* p = static_cast<char*>(buf);
  Transfer_Deadline const deadline(recv_timeout_, len);
  size_t done = 0;
  while (done < len) {
    int const armed = arm_i(SO_RCVTIMEO, deadline, recv_armed_);
    if (armed == 0)
      return timed_out_i();
    if (armed < 0)
      return failed_i(-1);
    ssize_t const n = ::recv(stream_.get_handle(), p + done, len - done, MSG_WAITALL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return failed_i(n);
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

} // namespace fusioncompute
