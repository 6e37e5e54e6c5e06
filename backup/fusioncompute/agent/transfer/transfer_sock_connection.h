#pragma once
// Transfer connection over a plain TCP stream. Each whole send and receive has a deadline (see
// Transfer_Deadline); one that passes fails the call with ETIME.
#include "backup/fusioncompute/agent/transfer/transfer_connection.h"
#include "backup/fusioncompute/agent/transfer/transfer_deadline.h"

#include <ace/INET_Addr.h>
#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>

namespace fusioncompute {

class Transfer_SOCK_Connection : public Transfer_Connection {
public:
  Transfer_SOCK_Connection(const ACE_Time_Value& connect_timeout,
                           const ACE_Time_Value& send_timeout,
                           const ACE_Time_Value& recv_timeout);
  ~Transfer_SOCK_Connection() override;
  Transfer_SOCK_Connection(const Transfer_SOCK_Connection&) = delete;
  Transfer_SOCK_Connection& operator=(const Transfer_SOCK_Connection&) = delete;

  // 0 on success; on failure error() holds the system error.
  int connect(const ACE_INET_Addr& addr);

  int disconnect() override;
  int error() const override { return errno_; }
  ssize_t send_request(Transfer_Request& req) override;
  ssize_t recv_response(Transfer_Response& rep) override;
  ssize_t sendv_n(const iovec* iov, int count) override;
  ssize_t send_n(const void* buf, size_t len) override;
  ssize_t recv_n(void* buf, size_t len) override;

private:
  // Records the error of a failed call (0: the peer closed) and returns n.
  ssize_t failed_i(ssize_t n);
  // Records a passed deadline and returns -1.
  ssize_t timed_out_i();
  // Before each socket call: the socket option (SO_SNDTIMEO or SO_RCVTIMEO) becomes the
  // deadline's wait limit, so that a call times out without progress after the time-out and
  // never outlives the deadline. 1 when armed, 0 when the deadline has passed, -1 when the
  // option could not be set.
  int arm_i(int option, const Transfer_Deadline& deadline, std::chrono::microseconds& armed);

  ACE_SOCK_Stream stream_;
  bool connected_ = false;
  int errno_ = 0;
  ACE_Time_Value connect_timeout_;
  ACE_Time_Value send_timeout_;
  ACE_Time_Value recv_timeout_;
  // The time-outs the socket holds now (0: none set).
  std::chrono::microseconds send_armed_{0};
  std::chrono::microseconds recv_armed_{0};
};

} // namespace fusioncompute
