#pragma once
// One VRM simulator per test program (basic scenario: site 4F1E2D3C, VM i-00000001 with the
// 1 GiB volume vol1, users admin (API) and local (local user)), reset before every test: no
// fault rules, an empty request log, default settings and users.
#include "backup/fusioncompute/agent/common/vrm.h"
#include "platform/json/json_spirit_value.h"
#include "testbed/vrm_sim/vrm_sim_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vrm_test {

extern const char SITE_URI[];  // "/service/sites/4F1E2D3C"
extern const char VM_URI[];    // the scenario's VM vm1
extern const char VOL_URI[];   // its volume vol1

json_spirit::Value parse(const std::string& text);
// A member of a JSON object; a test failure (and null) when it is missing.
const json_spirit::Value& at(const json_spirit::Value& obj, const char* key);
std::string str(const json_spirit::Value& obj, const char* key);
// Whether a path matches a pattern of Vrm_Test::requests.
bool path_matches(const std::string& path, std::string pattern);
// A request header as the simulator logged it (case-insensitive name); empty when absent.
std::string header(const json_spirit::Value& entry, const char* name);

class Vrm_Test : public ::testing::Test {
protected:
  void SetUp() override;

  static testbed::Vrm_Sim_Process& sim();

  // A session to the simulator's plain-HTTP port logged in as admin with version 8.0; the
  // request log is emptied afterwards so that tests see only their own requests.
  static std::unique_ptr<fusioncompute::Vrm> session();
  // A session to the plain-HTTP port that has not logged in.
  static std::unique_ptr<fusioncompute::Vrm> fresh_session();

  // Control helpers; each one fails the test when the simulator refuses.
  static void fault(const std::string& rule_json);
  static void config(const std::string& json);
  static void set_user(const std::string& json);
  static json_spirit::Value state();
  static void write_disk(const std::string& volume, unsigned long long offset, const std::string& hex);
  static std::string read_disk(const std::string& volume, unsigned long long offset, unsigned long long length);

  // The request log since the last reset.
  static json_spirit::Array log();
  // Log entries of one method whose path holds `pattern`; a leading '^' and a trailing '$' tie
  // it to the start and the end of the path.
  static std::vector<json_spirit::Value> requests(const char* method, const std::string& pattern);
  // "METHOD path" of every entry, in order: shows the sequence of requests at a glance.
  static std::vector<std::string> trail();
};

} // namespace vrm_test
