/*
 * Builds the resource fixture on top of the VRM simulator fixture. SetUp starts a plain CNA disk
 * server and a TLS one and writes the TLS server's CA file. It then points the simulator's backup
 * resources at both servers, logs in, loads VM1 and snapshots it. Last, it clears the request and
 * log records so each test sees only its own traffic. TearDown stops whichever servers started,
 * and advance keeps the local and simulator clocks in step.
 */
#include "resource_fixture.h"

#include "testbed/vrm_peers/vrm_peers.h"

namespace vcenter_test {

const std::string Resource_Test::VM1 = "/service/sites/4F1E2D3C/vms/i-00000001";

void Resource_Test::SetUp()
{
  Vcenter_Test::SetUp();
  if (HasFatalFailure())
    return;
  // False comes first, so plain_ is started before tls_.
  for (bool tls : {false, true}) {
    std::string error;
    (tls ? tls_ : plain_) = testbed::start_cna_server(sim_, tls, error);
    ASSERT_TRUE(tls ? tls_ : plain_) << error;
  }
  ca_file_ = testbed::write_cna_ca(sim_, *tls_);
  ASSERT_FALSE(ca_file_.empty());
  configure_cna(ca_file_);

  login_or_fail();
  ASSERT_TRUE(vc_.get_vm(VM1, vm_));
  fusioncompute::Snapshot_Manager snaps(vc_.vrm(), nullptr);
  ASSERT_TRUE(snaps.create(vm_, 600, nullptr)) << all_log_text();
  // The login, VM query and snapshot made here would otherwise be counted by the tests' request
  // checks.
  clear_requests();
  log_.clear();
}

void Resource_Test::TearDown()
{
  if (tls_)
    tls_->stop();
  if (plain_)
    plain_->stop();
}

void Resource_Test::configure_cna(const std::string& ca_file)
{
  EXPECT_TRUE(testbed::point_vrm_at_cna(sim_, plain_->port(), tls_->port(), ca_file));
}

void Resource_Test::advance(long seconds)
{
  clock_.advance(ACE_Time_Value(seconds));
  advance_vrm_clock(seconds);
}

json_spirit::Array Resource_Test::live_resources()
{
  const json_spirit::Value state = control("GET", "state");
  return state.get_obj().at("resources").get_array();
}

std::string Resource_Test::snap_urn() const
{
  // Locks the snapshot that SetUp made, so it needs SetUp to have passed its snapshot step.
  return vm_.snapshot().lock()->urn;
}

} // namespace vcenter_test
