#include "resource_fixture.h"

#include <fstream>

namespace vcenter_test {

const std::string Resource_Test::VM1 = "/service/sites/4F1E2D3C/vms/i-00000001";

void Resource_Test::SetUp()
{
  Vcenter_Test::SetUp();
  if (HasFatalFailure())
    return;
  for (bool tls : {false, true}) {
    testbed::cna::Server_Options opts;
    opts.root = sim_.data_dir();
    opts.tokens_file = sim_.token_file();
    opts.tls = tls;
    auto server = std::make_unique<testbed::cna::Server>(opts);
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    (tls ? tls_ : plain_) = std::move(server);
  }
  ca_file_ = sim_.data_dir() + "/cna-ca.pem";
  std::ofstream(ca_file_) << tls_->ca_pem();
  configure_cna(ca_file_);

  login_or_fail();
  ASSERT_TRUE(vc_.get_vm(VM1, vm_));
  fusioncompute::Snapshot_Manager snaps(vc_.vrm(), nullptr);
  ASSERT_TRUE(snaps.create(vm_, 600, nullptr)) << all_log_text();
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
  json_spirit::Object cna;
  cna["host"] = "127.0.0.1";
  cna["port"] = static_cast<int>(plain_->port());
  cna["tls_port"] = static_cast<int>(tls_->port());
  cna["ca_file"] = ca_file;
  json_spirit::Object body;
  body["cna"] = cna;
  const json_spirit::Value v(body);
  control("POST", "config", &v);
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
  return vm_.snapshot().lock()->urn;
}

} // namespace vcenter_test
