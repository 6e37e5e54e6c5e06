#pragma once
// One element of a backup job source's "entries": a VM, or a container whose VMs are backed
// up. JSON: {"type", "name", "url"}, all required strings.
#include "platform/json/json_spirit_value.h"

#include <string>

namespace fusioncompute {

struct Backup_Source_Entry {
  std::string type;  // "VirtualMachine", or the inventory type of a container
  std::string name;
  std::string url;   // VRM URL of the item

  // Reads the three keys in order; false after logging when one is missing or not a string
  // (the keys read before it keep their new values).
  bool operator<<(const json_spirit::Object& obj);
};

} // namespace fusioncompute
