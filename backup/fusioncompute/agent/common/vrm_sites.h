#pragma once
// What names a VRM however its address is written: the ids of the sites it answers for. The
// same VRM reached by IP, by DNS name or by another of its addresses answers the same sites.
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"

#include <string>
#include <vector>

namespace fusioncompute {

// The ids of the sites of the VRM vcenter is logged in to, sorted and joined by ','
// ("<id>[,<id>...]"). False (logged) when the list does not read or names no site.
bool read_vrm_sites(FusionCompute_VCenter& vcenter, std::string& sites);

// "a,b" and back.
std::string join_site_ids(std::vector<std::string> ids);
std::vector<std::string> split_site_ids(const std::string& text);

} // namespace fusioncompute
