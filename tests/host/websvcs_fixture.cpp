/*
 * Implements the websvcs fixture. SetUp starts the VRM simulator and trusts its CA, installs host
 * settings that bind the three methods to their handlers, registers the host's own methods, and
 * opens the plug-in loader from svc.conf. TearDown closes the loader, unregisters the methods,
 * empties the settings and drops the CA variable. The helpers build accounts that hold stored
 * passwords, send JSON-RPC calls through the fixture's Agent_Host, and read the simulator's
 * control endpoints, request log and fault rules.
 */
#include "websvcs_fixture.h"

#include "platform/host/host_settings.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <cstdlib>

namespace websvcs_test {

const char* const LIST = "fusioncompute.list";
const char* const SCAN = "fusioncompute.scan_storages";
const char* const TEST = "fusioncompute.test";

std::string binary_dir()
{
  // When FC_BINARY_DIR is unset, the current directory is used.
  const char* const dir = std::getenv("FC_BINARY_DIR");
  return dir != nullptr ? dir : ".";
}

std::string scenario(const std::string& name)
{
  const std::string basic = testbed::Vrm_Sim_Process::basic_scenario();
  // Keeps the directory of the basic scenario, up to and including the last '/'. For example,
  // "/s/basic.json" with "large.json" gives "/s/large.json". With no '/', rfind's npos + 1 wraps
  // to 0 and the name is returned alone.
  return basic.substr(0, basic.rfind('/') + 1) + name;
}

std::string dump(const json_spirit::Value& v)
{
  return json_spirit::JSON_Dump(v).c_str();
}

Websvcs_Test::Websvcs_Test(std::string scenario_file) : sim_(std::move(scenario_file)) {}

void Websvcs_Test::SetUp()
{
  ASSERT_TRUE(sim_.start()) << sim_.error();
  // VRM's certificate is checked as on every VRM connection: the simulator's CA is trusted.
  ::unsetenv("FC_TLS_VERIFY");
  ASSERT_EQ(::setenv("FC_TLS_CA_FILE", sim_.ca_file().c_str(), 1), 0);
  // Keeps the stored form of the correct password, so tests can compare against it.
  stored_password_ = testbed::stored_vrm_password(PASSWORD);

  Host_Settings_Data settings;
  settings.svc_conf = binary_dir() + "/host/svc.conf";
  settings.instances["inst-1"] = account(PASSWORD);
  settings.instances["bad-pw"] = account("not the password");
  settings.rpc_methods[LIST] = "JSON_RPC_FusionCompute_List_Handler";
  settings.rpc_methods[SCAN] = "JSON_RPC_FusionCompute_Scan_Storages_Handler";
  settings.rpc_methods[TEST] = "JSON_RPC_FusionCompute_Test_Handler";
  // The settings are installed before the host methods are registered and before the loader opens
  // svc.conf.
  Host_Settings::instance().set(settings);
  register_host_methods();

  std::string error;
  // open returns 0 on success; otherwise it fills `error`, which is printed with the failed
  // assertion.
  ASSERT_EQ(loader_.open(settings.svc_conf, error), 0) << error;
  // Empties the simulator's request log, so requests() sees only what the test itself causes.
  clear_requests();
}

void Websvcs_Test::TearDown()
{
  loader_.close();
  unregister_host_methods();
  // Empty settings leave nothing bound for the next test.
  Host_Settings::instance().set(Host_Settings_Data());
  ::unsetenv("FC_TLS_CA_FILE");
}

json_spirit::Object Websvcs_Test::account(const std::string& plain_password, bool ssl) const
{
  json_spirit::Object a;
  a["host"] = "127.0.0.1";
  // An account for TLS points at the simulator's HTTPS port; otherwise it points at the plain HTTP
  // port.
  a["port"] = static_cast<int>(ssl ? sim_.https_port() : sim_.http_port());
  a["ssl"] = ssl;
  a["username"] = "admin";
  // The account carries the stored form of the password, not the plain text. "bad-pw" gets the
  // stored form of a wrong password.
  a["password"] = testbed::stored_vrm_password(plain_password);
  return a;
}

void Websvcs_Test::allow_plain_vrm(bool allow)
{
  // Read-modify-write: only allow_plain_vrm changes, and the instances and bindings stay as SetUp
  // set them.
  Host_Settings_Data settings = Host_Settings::instance().get();
  settings.allow_plain_vrm = allow;
  Host_Settings::instance().set(settings);
}

JSON_RPC_Object Websvcs_Test::call(const std::string& method, const std::string& params_json)
{
  json_spirit::Value params;
  std::string error;
  // A parse failure fails the test, but the call is still made, with whatever params holds.
  EXPECT_TRUE(json_spirit::read(params_json, params, &error)) << params_json << ": " << error;
  return call(method, params);
}

JSON_RPC_Object Websvcs_Test::call(const std::string& method, const json_spirit::Value& params)
{
  JSON_RPC_Object answer;
  std::string error;
  // A non-zero return fails the test, and the answer is still returned as it stands.
  EXPECT_EQ(host_.call_json_rpc(method, params, answer, error), 0) << method << ": " << error;
  return answer;
}

json_spirit::Object Websvcs_Test::control_get(const std::string& path)
{
  json_spirit::Value reply;
  EXPECT_TRUE(sim_.control("GET", path, nullptr, &reply)) << path;
  // A reply that is not an object gives an empty object, so callers can still index it.
  return reply.type() == json_spirit::obj_type ? reply.get_obj() : json_spirit::Object();
}

std::vector<std::string> Websvcs_Test::requests()
{
  std::vector<std::string> out;
  for (const json_spirit::Value& v : sim_.requests()) {
    if (v.type() != json_spirit::obj_type)
      continue;
    const json_spirit::Object& o = v.get_obj();
    std::string method;
    std::string path;
    std::string query;
    bool tls = false;
    json_spirit::object_get(o, "method", method);
    json_spirit::object_get(o, "path", path);
    json_spirit::object_get(o, "query", query);
    json_spirit::object_get(o, "tls", tls);
    // For example, a TLS request GET /service/sites with query "offset=0" becomes "tls GET
    // /service/sites?offset=0". An empty query adds no "?".
    out.push_back((tls ? "tls " : "") + method + " " + path + (query.empty() ? "" : "?" + query));
  }
  return out;
}

void Websvcs_Test::clear_requests()
{
  ASSERT_TRUE(sim_.clear_log());
}

void Websvcs_Test::fault(const std::string& rule_json)
{
  ASSERT_TRUE(sim_.add_fault(rule_json)) << rule_json;
}

std::string Websvcs_Test::log_text() const
{
  std::string out;
  // The line texts are joined with no separator added between them.
  for (const testbed::Log_Line& l : log_.lines())
    out += l.text;
  return out;
}

} // namespace websvcs_test
