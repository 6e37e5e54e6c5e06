/*
 * Finds the VMs of a site by exact name. It pages through the site's VM list with page_through and
 * drops VRM's partial name matches. It also turns a URI list into one space-separated text and
 * back.
 */
#include "backup/fusioncompute/agent/common/vms_named.h"

#include "backup/fusioncompute/agent/common/lister_paging.h"

#include <sstream>

namespace fusioncompute {

bool find_vms_named(FusionCompute_VCenter& vcenter, const std::string& vms_uri,
                    const std::string& name, std::vector<std::string>& uris)
{
  uris.clear();
  // An empty name matches nothing: the call succeeds with no URIs and sends no request.
  if (name.empty())
    return true;
  FusionCompute_VMs page;
  std::vector<std::string> found;
  // VRM's name filter matches parts of names too: only an exact name counts.
  const List_Read read = page_through(
      vms_uri, -1, page,
      [&](int offset, int size, List_Page& held) {
        // Each page is asked for with VRM's name filter, at the offset and size that page_through
        // chooses.
        return vcenter.query_vms(vms_uri, "", name, offset, size, page, &held);
      },
      [](const FusionCompute_VM& vm) { return vm.uri(); },
      [&](const FusionCompute_VM& vm) {
        if (vm.name() == name)
          found.push_back(vm.uri());
      });
  if (read != List_Read::COMPLETE) {
    ACE_ERROR((LM_ERROR, "Failed to list the VMs named '%s' at %s%s.\n", name.c_str(),
               vms_uri.c_str(),
               read == List_Read::KEPT_CHANGING ? ": the list kept changing while it was read"
                                                : ""));
    return false;
  }
  // Results are handed over only after a complete read. On failure uris stays empty, because it
  // was cleared on entry.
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
  // Splits on any run of whitespace, so "a  b" gives {"a", "b"}, and empty or blank text gives an
  // empty list.
  for (std::string u; in >> u;)
    out.push_back(u);
  return out;
}

} // namespace fusioncompute
