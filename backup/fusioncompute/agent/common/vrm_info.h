#pragma once
// The stored VRM account of an agent host: where VRM answers, how to log in, and the address of
// this host that the CNA hosts reach.
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <string>

namespace fusioncompute {

struct Vrm_Info {
  enum { DEFAULT_VRM_SSL_PORT = 7443 };

  std::string host;
  std::uint16_t port = DEFAULT_VRM_SSL_PORT;
  std::string username;
  std::string password;  // stored encrypted; the login decrypts it. Never logged.
  std::string transport_host;
  bool ssl = true;

  // Replaces the whole record by the account in obj: "host", "username", "password" required;
  // "port" (1..65535, 7443 when absent), "ssl" (true when absent), "transport_host" optional.
  // Nothing of a previously loaded account survives. false after logging on a missing, mistyped
  // or out-of-range key.
  bool load(const json_spirit::Object& obj);
  // Writes all six keys, empty strings included; the password as a secure string, which a
  // dump for the log masks.
  void dump(json_spirit::Object& obj) const;
};

// The address of the VRM an account reaches as its settings spell it ("<host>:<port>", the host
// in lower case). The same VRM has other spellings: records tell VRMs apart by their sites
// (vrm_sites.h, same_vrm.h).
std::string vrm_identity(const Vrm_Info& info);

bool operator==(const Vrm_Info& a, const Vrm_Info& b);
inline bool operator!=(const Vrm_Info& a, const Vrm_Info& b) { return !(a == b); }

} // namespace fusioncompute
