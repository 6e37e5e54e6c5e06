#pragma once
// Transfer connection over a TLS stream. The handshake is part of connect; the context given
// to connect decides what the peer is verified against. Every whole send (gathered ones too)
// and every whole receive has a deadline (see Transfer_Deadline), so a stalled or dripping
// peer cannot hang either side.
#include "backup/fusioncompute/agent/transfer/transfer_connection.h"
#include "backup/fusioncompute/agent/transfer/transfer_deadline.h"

#include <ace/INET_Addr.h>
#include <ace/SSL/SSL_Context.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Time_Value.h>

#include <memory>

namespace fusioncompute {

class Transfer_SSL_SOCK_Connection : public Transfer_Connection {
public:
  Transfer_SSL_SOCK_Connection(const ACE_Time_Value& connect_timeout,
                               const ACE_Time_Value& send_timeout,
                               const ACE_Time_Value& recv_timeout);
  ~Transfer_SSL_SOCK_Connection() override;
  Transfer_SSL_SOCK_Connection(const Transfer_SSL_SOCK_Connection&) = delete;
  Transfer_SSL_SOCK_Connection& operator=(const Transfer_SSL_SOCK_Connection&) = delete;

  // 0 when connected and the handshake (with the context's verification) succeeded.
  int connect(const ACE_INET_Addr& addr, ACE_SSL_Context* ctx);
  // The peer certificate's verification result of the last handshake (X509_V_OK when
  // verified, or when there was no handshake).
  long verify_result() const { return verify_result_; }

  int disconnect() override;
  int error() const override { return errno_; }
  ssize_t send_request(Transfer_Request& req) override;
  ssize_t recv_response(Transfer_Response& rep) override;
  ssize_t sendv_n(const iovec* iov, int count) override;
  ssize_t send_n(const void* buf, size_t len) override;
  ssize_t recv_n(void* buf, size_t len) override;

private:
  // Moves exactly len bytes before the deadline; the socket does not block, and TLS waits for
  // it in poll with the time left.
  ssize_t transfer_i(bool sending, void* buf, size_t len, const Transfer_Deadline& deadline);
  // 1 when the socket is ready for events, 0 when the deadline passed first, -1 on an error.
  int wait_i(short events, const Transfer_Deadline& deadline);

  std::shared_ptr<ACE_SSL_SOCK_Stream> stream_;
  int errno_ = 0;
  long verify_result_ = 0;
  bool broken_ = false;  // after a failed transfer no close message is sent
  ACE_Time_Value connect_timeout_;
  ACE_Time_Value send_timeout_;
  ACE_Time_Value recv_timeout_;
};

} // namespace fusioncompute
