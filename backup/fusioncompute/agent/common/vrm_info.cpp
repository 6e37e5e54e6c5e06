/*
 * Reads, writes, compares and names a stored VRM account. load first resets the record, so
 * optional keys fall back to their defaults, then extracts every key in one chain that throws on
 * the first bad one. dump writes each field back and wraps the password as a secure string.
 * vrm_identity builds a lower-cased "<host>:<port>" key, while operator== compares all six fields
 * exactly.
 */
#include "backup/fusioncompute/agent/common/vrm_info.h"

#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_insert.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cctype>
#include <exception>

namespace fusioncompute {

bool Vrm_Info::load(const json_spirit::Object& obj)
{
  // A fresh record: optional keys must not inherit a previous account's values.
  *this = Vrm_Info();
  try {
    json_spirit::extract_or_throw(obj)
        ("host", host, true)
        ("port", json_spirit::checked(port, 1, 65535), false)
        ("ssl", ssl, false)
        ("username", username, true)
        ("password", password, true)
        ("transport_host", transport_host, false);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to reset information of VRM: %s\n", e.what()));
    return false;
  }
  return true;
}

void Vrm_Info::dump(json_spirit::Object& obj) const
{
  json_spirit::insert(obj)
      ("host", host)
      ("port", port)
      ("ssl", ssl)
      ("username", username)
      ("password", json_spirit::Secure_String(password))
      ("transport_host", transport_host);
}

std::string vrm_identity(const Vrm_Info& info)
{
  std::string host = info.host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // Example: host "VRM-A" with port 7443 gives "vrm-a:7443".
  return host + ":" + std::to_string(info.port);
}

// The host is compared case-sensitively here, so "Host" and "host" make unequal records that still
// share one vrm_identity.
bool operator==(const Vrm_Info& a, const Vrm_Info& b)
{
  return a.host == b.host && a.port == b.port && a.username == b.username &&
         a.password == b.password && a.transport_host == b.transport_host && a.ssl == b.ssl;
}

} // namespace fusioncompute
