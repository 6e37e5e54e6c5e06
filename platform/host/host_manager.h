#pragma once
// The host's identity towards the backup server, from the host settings.
#include <cstdint>
#include <string>

class Host_Manager {
public:
  static Host_Manager* instance();

  // The access key of this agent host.
  std::string access_key() const;
  // The access key used when the agent runs on the backup server's own host.
  std::string node_access_key() const;
  bool on_backupd() const;
  std::string host_id() const;
  // Whether a VRM login test asked for by the backup server may use plain HTTP.
  bool allow_plain_vrm() const;
  // Seconds that connecting to VRM may take (TCP and TLS handshake).
  int vrm_connect_timeout() const;
};

// The backup server's address as the agent connects to it.
class WebSocket_Options {
public:
  static WebSocket_Options* instance();

  std::string host() const;
  std::uint16_t port() const;
  bool ssl() const;
};
