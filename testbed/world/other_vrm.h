#pragma once
// A second VRM beside a test world: the simulator with a scenario under another site id (its
// own inventory, disks and tasks), serving HTTPS with the world's certificate so that the CA the
// world set trusts it too, and CNA disk servers of its own. The destructor stops them all.
#include "testbed/cna_server/cna_server.h"
#include "testbed/vrm_sim/vrm_sim_process.h"
#include "testbed/world/world.h"

#include <memory>
#include <string>

namespace testbed {

class Other_Vrm {
public:
  // world: started. scenario: a scenario file whose first site becomes `site`.
  Other_Vrm(const World& world, std::string scenario, std::string site);
  ~Other_Vrm();
  Other_Vrm(const Other_Vrm&) = delete;
  Other_Vrm& operator=(const Other_Vrm&) = delete;

  // False, with error() set, when a peer does not start.
  bool start();
  const std::string& error() const { return error_; }

  const std::string& site() const { return site_; }
  Vrm_Sim_Process& vrm() { return *sim_; }
  const Vrm_Sim_Process& vrm() const { return *sim_; }

private:
  const World& world_;
  std::string scenario_;
  std::string site_;
  std::unique_ptr<Vrm_Sim_Process> sim_;
  std::unique_ptr<cna::Server> cna_plain_;
  std::unique_ptr<cna::Server> cna_tls_;
  std::string error_;
};

} // namespace testbed
