#pragma once
// A folder of clusters or of VMs, with the URN of its parent object.
#include "platform/json/json_spirit_value.h"

#include <memory>
#include <string>
#include <vector>

namespace fusioncompute {

struct FusionCompute_Folder {
  // The kind of folder a folder query asks for.
  enum Type { TYPE_CLUSTER = 0, TYPE_VM = 1 };

  std::string urn;
  std::string uri;
  std::string name;
  std::string parent_obj_urn;  // "parentObjUrn"

  // All four keys required; false after logging.
  bool operator<<(const json_spirit::Object& obj);
};

using FusionCompute_Folder_var = std::shared_ptr<FusionCompute_Folder>;
using FusionCompute_Folders = std::vector<FusionCompute_Folder_var>;

} // namespace fusioncompute
