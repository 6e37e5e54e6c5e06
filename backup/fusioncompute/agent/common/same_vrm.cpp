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
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
    return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return true;
}

// The addresses a host name (or a numeric address) resolves to, each as its family and bytes.
std::vector<std::string> addresses_of(const std::string& host)
{
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return out;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      const in_addr& in = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      out.push_back("4" + std::string(reinterpret_cast<const char*>(&in), sizeof(in)));
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      out.push_back("6" + std::string(reinterpret_cast<const char*>(&in6), sizeof(in6)));
    }
  }
  return out;
}

bool same_address(const std::string& a, const std::string& b)
{
  if (a == b)
    return true;
  std::string host_a, port_a, host_b, port_b;
  if (!split_address(a, host_a, port_a) || !split_address(b, host_b, port_b) || port_a != port_b)
    return false;
  const std::vector<std::string> of_a = addresses_of(host_a);
  const std::vector<std::string> of_b = addresses_of(host_b);
  return std::any_of(of_a.begin(), of_a.end(), [&](const std::string& x) {
    return std::find(of_b.begin(), of_b.end(), x) != of_b.end();
  });
}

} // namespace

Vrm_Match same_vrm(const std::string& record_vrm, const std::string& record_sites,
                   const std::string& vrm, const std::string& sites)
{
  if (!record_sites.empty()) {
    if (sites.empty())
      return Vrm_Match::in_doubt;
    const std::vector<std::string> recorded = split_site_ids(record_sites);
    const std::vector<std::string> own = split_site_ids(sites);
    const bool shared = std::any_of(recorded.begin(), recorded.end(), [&](const std::string& id) {
      return std::find(own.begin(), own.end(), id) != own.end();
    });
    return shared ? Vrm_Match::same : Vrm_Match::other;
  }
  if (record_vrm.empty())
    return Vrm_Match::same;
  return same_address(record_vrm, vrm) ? Vrm_Match::same : Vrm_Match::other;
}

} // namespace fusioncompute
