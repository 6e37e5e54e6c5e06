#pragma once
// The demo's second part: the test world (testbed/world) with the host settings naming its
// backup-server fake. Fetches this host's storage rows with the settings' address and access key,
// sees a wrong key refused, and lists the blocks written into a DSWare disk between two VM
// snapshots through the VBS tool. One line per step on stdout.
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "testbed/world/world.h"

#include <string>

namespace demo {

class World_Demo {
public:
  World_Demo() = default;
  // Deletes the snapshots a failed run left.
  ~World_Demo();
  World_Demo(const World_Demo&) = delete;
  World_Demo& operator=(const World_Demo&) = delete;

  bool run();
  const std::string& error() const { return error_; }

private:
  bool start();
  bool storage_rows();
  bool dsware_changes();
  bool fail(const std::string& why);

  testbed::World world_;
  fusioncompute::FusionCompute_VCenter vc_;
  std::vector<std::string> snapshots_;
  std::string error_;
};

} // namespace demo
