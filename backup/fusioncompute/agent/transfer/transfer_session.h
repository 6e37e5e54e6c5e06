#pragma once
// Everything needed to reach the disk transfer service of one CNA host: host, port, TLS or not,
// the certificate and token that came with the VRM backup resource, and the time-outs. open()
// makes a new connected connection each time it is called.
//
// With TLS the resource's certificate is the only trust anchor: the CNA host's certificate
// must chain to it and name the host that was dialled, or the connection fails. There is no
// fallback to plain TCP.
#include "backup/fusioncompute/agent/transfer/transfer_connection.h"

#include <cstdint>
#include <memory>
#include <string>

namespace fusioncompute {

class Transfer_Session {
public:
  Transfer_Session(const std::string& host, uint16_t port, bool ssl, const std::string& cert,
                   const std::string& token, int connect_timeout_seconds,
                   int send_timeout_seconds, int recv_timeout_seconds);
  // Wipes the token.
  ~Transfer_Session();
  Transfer_Session(const Transfer_Session&) = delete;
  Transfer_Session& operator=(const Transfer_Session&) = delete;

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  bool ssl() const { return ssl_; }
  // PEM text or DER bytes.
  const std::string& cert() const { return cert_; }
  // Kept for the open request; the session does not use it itself.
  const std::string& token() const { return token_; }
  int send_timeout_seconds() const { return send_timeout_seconds_; }
  int recv_timeout_seconds() const { return recv_timeout_seconds_; }

  // A connected plain or TLS connection, or empty on any failure (logged).
  std::shared_ptr<Transfer_Connection> open();

private:
  std::string host_;
  uint16_t port_;
  bool ssl_;
  std::string cert_;
  std::string token_;
  int connect_timeout_seconds_;
  int send_timeout_seconds_;
  int recv_timeout_seconds_;
};

} // namespace fusioncompute
