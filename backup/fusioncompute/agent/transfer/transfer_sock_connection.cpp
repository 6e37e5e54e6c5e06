#include "backup/fusioncompute/agent/transfer/transfer_sock_connection.h"

#include "backup/fusioncompute/agent/transfer/sigpipe_guard.h"

#include <ace/OS_NS_errno.h>
#include <ace/SOCK_Connector.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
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
  int const rc = connector.connect(stream_, addr, &connect_timeout_, ACE_Addr::sap_any, 0, 0,
                                   0, 0);
  connected_ = rc == 0;
  if (connected_) {
    // Requests are small and answered one at a time: send each at once.
    int const one = 1;
    stream_.set_option(IPPROTO_TCP, TCP_NODELAY, const_cast<int*>(&one), sizeof one);
  } else {
    errno_ = ACE_OS::last_error();
  }
  return rc;
}

int Transfer_SOCK_Connection::disconnect()
{
  if (!connected_)
    return 0;
  connected_ = false;
  return stream_.close();
}

ssize_t Transfer_SOCK_Connection::done_i(ssize_t n)
{
  if (n < 0)
    errno_ = ACE_OS::last_error() != 0 ? ACE_OS::last_error() : EIO;
  else if (n == 0)
    errno_ = ECONNRESET;
  return n;
}

ssize_t Transfer_SOCK_Connection::send_request(Transfer_Request& req)
{
  return send_n(req.data(), req.length());
}

ssize_t Transfer_SOCK_Connection::recv_response(Transfer_Response& rep)
{
  return recv_n(rep.data(), rep.length());
}

ssize_t Transfer_SOCK_Connection::sendv_n(const iovec* iov, int count)
{
  if (count < 0) {
    errno_ = EINVAL;
    return -1;
  }
  // The gathered send advances the vector it is given: let it work on a copy, so that a
  // caller may send the same vector again.
  std::vector<iovec> copy(iov, iov + count);
  Sigpipe_Guard const guard;
  size_t sent = 0;
  return done_i(stream_.sendv_n(copy.data(), count, &send_timeout_, &sent));
}

ssize_t Transfer_SOCK_Connection::send_n(const void* buf, size_t len)
{
  size_t sent = 0;
  return done_i(stream_.send_n(buf, len, MSG_NOSIGNAL, &send_timeout_, &sent));
}

ssize_t Transfer_SOCK_Connection::recv_n(void* buf, size_t len)
{
  size_t got = 0;
  return done_i(stream_.recv_n(buf, len, 0, &recv_timeout_, &got));
}

} // namespace fusioncompute
