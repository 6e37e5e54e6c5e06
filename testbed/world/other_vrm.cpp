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
  cna_plain_ = start_cna_server(*sim_, false, why);
  if (cna_plain_)
    cna_tls_ = start_cna_server(*sim_, true, why);
  if (!cna_plain_ || !cna_tls_) {
    error_ = "CNA disk server of the second VRM: " + why;
    return false;
  }
  const std::string ca = write_cna_ca(*sim_, *cna_tls_);
  if (ca.empty() || !point_vrm_at_cna(*sim_, cna_plain_->port(), cna_tls_->port(), ca)) {
    error_ = "cannot point the second VRM simulator at its CNA disk servers";
    return false;
  }
  return true;
}

} // namespace testbed
