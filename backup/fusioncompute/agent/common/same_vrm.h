#pragma once
// Whether a run record was written through the VRM a run works through now. A record names its
// VRM by the sites it answered (today), by the account's "<host>:<port>" alone (records of the
// version before), or not at all (older ones).
#include <string>

namespace fusioncompute {

enum class Vrm_Match {
  same,      // this VRM's: settle it
  other,     // another VRM's: leave it alone
  in_doubt,  // cannot be told now (this VRM's sites do not read, a host does not resolve): keep it
};

// record_vrm, record_sites: the record's "vrm" and "site" lines (each empty when it has none).
// vrm: this run's vrm_identity; sites: this VRM's sites as read_vrm_sites joins them, empty when
// they do not read.
//   sites recorded       -> same iff one site id is in both; in doubt without this VRM's sites
//   only "<host>:<port>" -> same iff the text is equal, or the ports are and both hosts resolve
//                           to at least one common address; in doubt when the ports are equal
//                           and a host does not resolve now
//   neither              -> same
// why (may be null): set to what the record names and why it cannot be told, when in doubt.
Vrm_Match same_vrm(const std::string& record_vrm, const std::string& record_sites,
                   const std::string& vrm, const std::string& sites, std::string* why = nullptr);

} // namespace fusioncompute
