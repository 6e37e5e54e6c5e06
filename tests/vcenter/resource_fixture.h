#pragma once
// A VRM simulator whose backup resources point at CNA disk servers (plain and TLS) that serve
// the simulator's disk files with the tokens it hands out, a logged-in facade, the basic
// scenario's VM with a snapshot of its disk, and a fake clock for every pause.
#include "vcenter_fixture.h"

#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "testbed/cna_server/cna_server.h"
#include "testbed/fixtures/fake_clock.h"

#include <memory>
#include <string>

namespace vcenter_test {

class Resource_Test : public Vcenter_Test {
protected:
  static const std::string VM1;

  void SetUp() override;
  void TearDown() override;

  // Points the simulator's backup resources at the servers; ca_file empty: no certificate.
  void configure_cna(const std::string& ca_file);
  // Moves both the local clock and the simulator's.
  void advance(long seconds);
  // The simulator's live backup resources (their "uri", "token", "delay", ...).
  json_spirit::Array live_resources();

  const fusioncompute::Volume& volume() const { return *vm_.volumes().at(0); }
  // The URN of the snapshot that holds the volume.
  std::string snap_urn() const;

  testbed::Fake_Clock clock_;
  qorv::Scoped_Clock use_clock_{clock_};
  std::unique_ptr<testbed::cna::Server> plain_;
  std::unique_ptr<testbed::cna::Server> tls_;
  std::string ca_file_;
  fusioncompute::FusionCompute_VM vm_;
};

} // namespace vcenter_test
