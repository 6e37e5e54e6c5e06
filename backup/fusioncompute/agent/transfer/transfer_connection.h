#pragma once
// A connection to the disk transfer service of a CNA host, plain or TLS. Sends and receives
// move exactly the bytes asked for: they return that count on success, 0 when the peer closed
// and -1 on an error or time-out, and error() tells the system error of the last failure.
#include "backup/fusioncompute/agent/transfer/transfer_sock_body.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace fusioncompute {

class Transfer_Connection {
public:
  virtual ~Transfer_Connection();

  // Closes the stream; 0 when nothing was open, else the close's result.
  virtual int disconnect() = 0;
  virtual int error() const = 0;
  // The whole request message.
  virtual ssize_t send_request(Transfer_Request& req) = 0;
  // Header plus the payload length of the response's kind, taken before the receive.
  virtual ssize_t recv_response(Transfer_Response& rep) = 0;
  virtual ssize_t sendv_n(const iovec* iov, int count) = 0;
  virtual ssize_t send_n(const void* buf, size_t len) = 0;
  virtual ssize_t recv_n(void* buf, size_t len) = 0;
};

} // namespace fusioncompute
