/*
 * Decides whether the VRM a run record names is the one this run works through, answering same,
 * other or in doubt. Recorded site ids decide first, since they name a VRM however its address is
 * written. Only when the record has no sites are the two "host:port" addresses compared: first as
 * text, then by resolving both hosts. A record naming neither counts as the same VRM, and a failed
 * lookup yields in doubt rather than other.
 */
#include "backup/fusioncompute/agent/common/same_vrm.h"

#include "backup/fusioncompute/agent/common/vrm_sites.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace fusioncompute {

namespace {

// "<host>:<port>" split at its last ':' (an IPv6 host holds ':' too), brackets taken off.
bool split_address(const std::string& address, std::string& host, std::string& port)
{
  const std::size_t colon = address.rfind(':');
  // A colon at index 0 means an empty host, and one at the end means an empty port. Example:
  // "[::1]:7443" splits at its last colon into "[::1]" and "7443".
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
    return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  // The size check keeps "[]" from being stripped down to an empty host.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return true;
}

// The addresses a host name (or a numeric address) resolves to, each as its family and bytes.
// False, with the resolver's reason in `error`, when it does not resolve.
bool addresses_of(const std::string& host, std::vector<std::string>& out, std::string& error)
{
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    error = rc != 0 ? ::gai_strerror(rc) : "no address";
    return false;
  }
  // From here on, the list is freed on every return.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      const in_addr& in = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      // The leading '4' or '6' tags each entry with its family, so entries compare as family plus
      // raw bytes. Other families are skipped, and a host with only those yields true with an
      // empty list, which then matches nothing.
      out.push_back("4" + std::string(reinterpret_cast<const char*>(&in), sizeof(in)));
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      out.push_back("6" + std::string(reinterpret_cast<const char*>(&in6), sizeof(in6)));
    }
  }
  return true;
}

// A name that does not resolve now may still be this VRM's (a DNS outage, a name since
// retired): that is in doubt, never another VRM's.
Vrm_Match same_address(const std::string& a, const std::string& b, std::string* why)
{
  if (a == b)
    return Vrm_Match::same;
  std::string host_a, port_a, host_b, port_b;
  // A port mismatch or an unsplittable address means another VRM without any lookup.
  if (!split_address(a, host_a, port_a) || !split_address(b, host_b, port_b) || port_a != port_b)
    return Vrm_Match::other;
  std::vector<std::string> of_a, of_b;
  std::string error;
  std::string unresolved;
  // When host_a fails, host_b is not looked up, so `error` always holds the reason of the host
  // named in `unresolved`.
  if (!addresses_of(host_a, of_a, error))
    unresolved = "its host " + host_a;
  else if (!addresses_of(host_b, of_b, error))
    unresolved = "this VRM's host " + host_b;
  if (!unresolved.empty()) {
    if (why != nullptr)
      *why = "the VRM " + a + ", and " + unresolved + " does not resolve now (" + error + ")";
    return Vrm_Match::in_doubt;
  }
  // One shared address is enough, so a name and its numeric address at the same port match.
  const bool common = std::any_of(of_a.begin(), of_a.end(), [&](const std::string& x) {
    return std::find(of_b.begin(), of_b.end(), x) != of_b.end();
  });
  return common ? Vrm_Match::same : Vrm_Match::other;
}

} // namespace

Vrm_Match same_vrm(const std::string& record_vrm, const std::string& record_sites,
                   const std::string& vrm, const std::string& sites, std::string* why)
{
  if (!record_sites.empty()) {
    // When this VRM's own sites are unknown, no answer can be given, so the result is in doubt
    // rather than other.
    if (sites.empty()) {
      if (why != nullptr)
        *why = "the VRM of sites '" + record_sites + "', and the sites of this VRM do not read";
      return Vrm_Match::in_doubt;
    }
    const std::vector<std::string> recorded = split_site_ids(record_sites);
    const std::vector<std::string> own = split_site_ids(sites);
    const bool shared = std::any_of(recorded.begin(), recorded.end(), [&](const std::string& id) {
      return std::find(own.begin(), own.end(), id) != own.end();
    });
    return shared ? Vrm_Match::same : Vrm_Match::other;
  }
  // An older record names neither a VRM nor sites, and it is taken as this VRM's.
  if (record_vrm.empty())
    return Vrm_Match::same;
  return same_address(record_vrm, vrm, why);
}

} // namespace fusioncompute
