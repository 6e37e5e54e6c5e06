#pragma once
// The plug-in loaded from the host's svc.conf, the host's own JSON-RPC methods, and a VRM
// simulator whose account the host keeps for the instance "inst-1": requests go through
// Agent_Host::call_json_rpc, as `agent_host rpc` sends them.
#include "host/core/agent_host.h"
#include "host/core/service_loader.h"
#include "platform/json/json_spirit_value.h"
#include "platform/jsonrpc/json_rpc_object.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/vrm_sim/vrm_sim_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace websvcs_test {

std::string binary_dir();
// A scenario shipped with the simulator, by file name.
std::string scenario(const std::string& name);

// The JSON-RPC methods the tests bind to the three handlers.
extern const char* const LIST;
extern const char* const SCAN;
extern const char* const TEST;

const std::string PASSWORD = "Admin@123";

class Websvcs_Test : public ::testing::Test {
protected:
  explicit Websvcs_Test(std::string scenario_file = testbed::Vrm_Sim_Process::basic_scenario());

  void SetUp() override;
  void TearDown() override;

  // The instances: "inst-1" (the simulator over TLS), "bad-pw" (a wrong password).
  json_spirit::Object account(const std::string& plain_password, bool ssl = true) const;
  void allow_plain_vrm(bool allow);

  // The first message the handler sends back; fails the test when there is none.
  JSON_RPC_Object call(const std::string& method, const std::string& params_json);
  JSON_RPC_Object call(const std::string& method, const json_spirit::Value& params);
  JSON_RPC_Object call(const std::string& method, const char* params_json)
  {
    return call(method, std::string(params_json));
  }

  // GET /control/<path> of the simulator.
  json_spirit::Object control_get(const std::string& path);
  // The simulator's inventory ("sites", "clusters", "hosts", ...).
  json_spirit::Object inventory() { return control_get("inventory"); }
  // Requests the simulator received since the last clear: "METHOD path?query" (with "tls " in
  // front of those that came over TLS).
  std::vector<std::string> requests();
  void clear_requests();
  void fault(const std::string& rule_json);

  std::string log_text() const;

  testbed::Log_Capture log_;
  testbed::Vrm_Sim_Process sim_;
  Service_Loader loader_;
  Agent_Host host_{loader_};
  std::string stored_password_;
};

// "{...}" of a value, secure strings masked as the host prints them.
std::string dump(const json_spirit::Value& v);

} // namespace websvcs_test
