/*
 * Starts a second VRM simulator that borrows the started world's certificate and key, then CNA
 * disk servers of its own on top of it. A failed step leaves whatever was already made for the
 * destructor to stop.
 */
#include "testbed/world/other_vrm.h"

#include "testbed/vrm_peers/vrm_peers.h"

#include <utility>
#include <vector>

namespace testbed {

Other_Vrm::Other_Vrm(const World& world, std::string scenario, std::string site)
  : world_(world), scenario_(std::move(scenario)), site_(std::move(site))
{
}

Other_Vrm::~Other_Vrm()
{
  // Either server pointer may be null when start() failed early. The servers are stopped before
  // the simulator is freed, the reverse of the order in which start() made them.
  if (cna_tls_)
    cna_tls_->stop();
  if (cna_plain_)
    cna_plain_->stop();
  cna_tls_.reset();
  cna_plain_.reset();
  sim_.reset();
}

bool Other_Vrm::start()
{
  std::string cert, key;
  json_spirit::object_get(world_.vrm().info(), "cert_file", cert);
  json_spirit::object_get(world_.vrm().info(), "key_file", key);
  // Both files are needed, or the world's CA would not trust this simulator. Nothing is started in
  // that case.
  if (cert.empty() || key.empty()) {
    error_ = "the world's VRM simulator names no certificate";
    return false;
  }
  sim_ = std::make_unique<Vrm_Sim_Process>(
      scenario_, std::vector<std::string>{"--site", site_, "--cert", cert, "--key", key});
  if (!sim_->start()) {
    error_ = "second VRM simulator: " + sim_->error();
    return false;
  }
  std::string why;
  if (!start_cna_servers(*sim_, cna_plain_, cna_tls_, why)) {
    error_ = "the second VRM: " + why;
    return false;
  }
  return true;
}

} // namespace testbed
