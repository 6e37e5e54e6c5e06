#include "backup/fusioncompute/agent/common/vms_named.h"

#include "backup/fusioncompute/agent/common/lister_paging.h"

#include <sstream>

namespace fusioncompute {

bool find_vms_named(FusionCompute_VCenter& vcenter, const std::string& vms_uri,
                    const std::string& name, std::vector<std::string>& uris)
{
  uris.clear();
  if (name.empty())
    return true;
  FusionCompute_VMs page;
  std::vector<std::string> found;
  // VRM's name filter matches parts of names too: only an exact name counts.
  const bool ok = page_through(
      vms_uri, -1, page,
      [&](int offset, int size) { return vcenter.query_vms(vms_uri, "", name, offset, size, page); },
      [](const FusionCompute_VM& vm) { return vm.uri(); },
      [&](const FusionCompute_VM& vm) {
        if (vm.name() == name)
          found.push_back(vm.uri());
      });
  if (!ok) {
    ACE_ERROR((LM_ERROR, "Failed to list the VMs named '%s' at %s.\n", name.c_str(),
               vms_uri.c_str()));
    return false;
  }
  uris.swap(found);
  return true;
}

std::string join_uris(const std::vector<std::string>& uris)
{
  std::string out;
  for (const std::string& u : uris) {
    if (!out.empty())
      out += ' ';
    out += u;
  }
  return out;
}

std::vector<std::string> split_uris(const std::string& text)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string u; in >> u;)
    out.push_back(u);
  return out;
}

} // namespace fusioncompute
