#pragma once
// A VRM simulator per test, a capture of the ACE log, and helpers to log a facade in and to read
// what the simulator received.
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "platform/json/json_spirit_value.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/vrm_sim/vrm_sim_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vcenter_test {

// A scenario shipped with the simulator, by file name.
std::string scenario(const std::string& name);

// The stored (encrypted) form of a password under the key the facade uses.
std::string stored_password(const std::string& plain);

// One request the simulator received.
struct Seen {
  std::string method;
  std::string path;
  std::string query;
  json_spirit::Value body;
  std::string header(const std::string& name) const;
  json_spirit::Object headers;
};

class Vcenter_Test : public ::testing::Test {
protected:
  explicit Vcenter_Test(std::string scenario_file = testbed::Vrm_Sim_Process::basic_scenario(),
                        std::vector<std::string> args = {});

  void SetUp() override;

  // Logs the facade in over plain HTTP; 0 on success.
  int login(fusioncompute::FusionCompute_VCenter& vc, const std::string& user = "admin",
            const std::string& password = "Admin@123", std::string* err = nullptr);
  // Logs vc_ in and fails the test otherwise.
  void login_or_fail();

  // Requests received since the last clear_requests(), optionally of one method and with a path
  // that contains `path_part`.
  std::vector<Seen> requests(const std::string& method = "", const std::string& path_part = "");
  void clear_requests();
  void fault(const std::string& rule_json);
  // A control request that must succeed.
  json_spirit::Value control(const char* method, const std::string& path,
                             const json_spirit::Value* body = nullptr);
  // Moves the simulator's clock forward.
  void advance_vrm_clock(long seconds);

  // Exactly this text (the whole message) at this priority.
  bool logged(ACE_Log_Priority p, const std::string& text) const;
  // Some line at LM_EMERGENCY is the precondition message of the expression with this ending.
  bool check_failed(const std::string& what) const;
  std::string all_log_text() const;

  testbed::Log_Capture log_;
  testbed::Vrm_Sim_Process sim_;
  fusioncompute::FusionCompute_VCenter vc_;
};

} // namespace vcenter_test
