#pragma once
// The VMs of one site that carry exactly one name: how a restore tells the VM it asked VRM to
// make from the VMs that were there before, when VRM's answer to the request was lost.
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"

#include <string>
#include <vector>

namespace fusioncompute {

// The URIs of the VMs named exactly `name` in the site whose VM list is `vms_uri`
// ("/service/sites/<site>/vms"), read page by page. False (logged) when the list cannot be read.
bool find_vms_named(FusionCompute_VCenter& vcenter, const std::string& vms_uri,
                    const std::string& name, std::vector<std::string>& uris);

// "a b c" and back: how a record keeps a list of URIs (which hold no blank).
std::string join_uris(const std::vector<std::string>& uris);
std::vector<std::string> split_uris(const std::string& text);

} // namespace fusioncompute
