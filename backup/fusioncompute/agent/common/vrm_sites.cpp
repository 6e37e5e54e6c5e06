#include "backup/fusioncompute/agent/common/vrm_sites.h"

#include "backup/fusioncompute/agent/common/urn_uri.h"

#include <ace/Log_Msg.h>

#include <algorithm>

namespace fusioncompute {

std::string join_site_ids(std::vector<std::string> ids)
{
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string out;
  for (const std::string& id : ids)
    out += (out.empty() ? "" : ",") + id;
  return out;
}

std::vector<std::string> split_site_ids(const std::string& text)
{
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    if (comma > from)
      out.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}

bool read_vrm_sites(FusionCompute_VCenter& vcenter, std::string& sites)
{
  FusionCompute_Sites found;
  if (!vcenter.query_sites(found)) {
    ACE_ERROR((LM_ERROR, "The sites of VRM do not read: which VRM this is cannot be told.\n"));
    return false;
  }
  std::vector<std::string> ids;
  for (const FusionCompute_Site& s : found) {
    std::string id;
    // A loaded site's URI passed check_vrm_uri: its id holds no ',' and no blank.
    if (!get_site_from_uri(s.uri(), id) || id.empty()) {
      ACE_ERROR((LM_ERROR, "The site '%s' of VRM names no site id (URI '%s'): which VRM this is "
                 "cannot be told.\n", s.name().c_str(), s.uri().c_str()));
      return false;
    }
    ids.push_back(id);
  }
  if (ids.empty()) {
    ACE_ERROR((LM_ERROR, "VRM answers no site: which VRM this is cannot be told.\n"));
    return false;
  }
  sites = join_site_ids(std::move(ids));
  return true;
}

} // namespace fusioncompute
