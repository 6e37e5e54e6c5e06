/*
 * Shares one VRM simulator process across every test in the binary. A global gtest environment
 * starts it before the first test and deletes it after the last. Each Vrm_Test::SetUp resets the
 * simulator's faults, config and users and then clears its request log, so tests do not see each
 * other's state. The free helpers wrap JSON lookups in expectations. requests() filters the log by
 * exact method and by a path pattern that may be anchored with '^' and '$'.
 */
#include "tests/vrm/vrm_fixture.h"

#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"

#include <cstdlib>
#include <strings.h>

namespace vrm_test {

const char SITE_URI[] = "/service/sites/4F1E2D3C";
const char VM_URI[] = "/service/sites/4F1E2D3C/vms/i-00000001";
const char VOL_URI[] = "/service/sites/4F1E2D3C/volumes/vol1";

namespace {

// Owned by Sim_Environment, and null outside its lifetime; Vrm_Test::SetUp asserts that it is set.
testbed::Vrm_Sim_Process* g_sim = nullptr;

class Sim_Environment : public ::testing::Environment {
public:
  void SetUp() override
  {
    g_sim = new testbed::Vrm_Sim_Process();
    ASSERT_TRUE(g_sim->start()) << g_sim->error();
  }
  void TearDown() override
  {
    delete g_sim;
    g_sim = nullptr;
  }
};

// Registering during static initialisation hands the environment to gtest before main runs tests.
// Only that side effect matters, so the pointer is never read.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Sim_Environment);

// An empty body_json sends no body at all (nullptr), not an empty object.
void control(const char* method, const std::string& path, const std::string& body_json,
             json_spirit::Value* reply = nullptr)
{
  json_spirit::Value body;
  if (!body_json.empty())
    body = parse(body_json);
  ASSERT_TRUE(g_sim->control(method, path, body_json.empty() ? nullptr : &body, reply))
      << method << " /control/" << path << " " << body_json;
}

} // namespace

json_spirit::Value parse(const std::string& text)
{
  json_spirit::Value v;
  EXPECT_TRUE(json_spirit::read(text, v)) << text;
  return v;
}

const json_spirit::Value& at(const json_spirit::Value& obj, const char* key)
{
  static const json_spirit::Value none;
  // A non-object or a missing key records a failure and returns a static null Value, so callers
  // can keep chaining lookups.
  const json_spirit::Value* v = obj.type() == json_spirit::obj_type
                                    ? json_spirit::object_get_value(obj.get_obj(), key)
                                    : nullptr;
  EXPECT_NE(v, nullptr) << "no \"" << key << "\" in " << json_spirit::JSON_Dump(obj).str();
  return v != nullptr ? *v : none;
}

std::string str(const json_spirit::Value& obj, const char* key)
{
  const json_spirit::Value& v = at(obj, key);
  // A value that is not a string reads as an empty string.
  return v.type() == json_spirit::str_type ? v.get_str() : std::string();
}

std::string header(const json_spirit::Value& entry, const char* name)
{
  // Header names are compared case-insensitively, unlike the method in requests().
  for (const auto& h : at(entry, "headers").get_obj())
    if (::strcasecmp(h.first.c_str(), name) == 0)
      return h.second.get_str();
  return std::string();
}

testbed::Vrm_Sim_Process& Vrm_Test::sim()
{
  return *g_sim;
}

void Vrm_Test::SetUp()
{
  // Cleared so that TLS settings one test puts in the environment do not carry into the next.
  ASSERT_NE(g_sim, nullptr);
  ::unsetenv("FC_TLS_CA_FILE");
  ::unsetenv("FC_TLS_VERIFY");
  // Faults go first, then the baseline config: 600000 ms is 10 minutes of token validity, and
  // 2097152 is a 2 MiB CBT block. Users come next, and the log is cleared last so that none of
  // these setup requests appear in it.
  control("DELETE", "faults", "");
  config(R"({"token_validity_ms": 600000, "lock_after": 0, "task_states": ["success"],
             "resource_states": ["success"], "resource_limit": 0, "cbt_block_size": 2097152,
             "bitmap_bit_order": "lsb"})");
  set_user(R"({"name": "admin", "password": "Admin@123", "type": 2, "state": "normal", "failures": 0})");
  set_user(R"({"name": "local", "password": "Local@123", "type": 0, "state": "normal", "failures": 0})");
  ASSERT_TRUE(g_sim->clear_log());
}

std::unique_ptr<fusioncompute::Vrm> Vrm_Test::fresh_session()
{
  // The session is not logged in; session() is the logged-in variant.
  return std::make_unique<fusioncompute::Vrm>("127.0.0.1", g_sim->http_port(), false);
}

std::unique_ptr<fusioncompute::Vrm> Vrm_Test::session()
{
  auto vrm = fresh_session();
  EXPECT_EQ(vrm->login("8.0", "/service/session", "admin", "Admin@123"), 0);
  // Clearing after login keeps the login exchange out of requests() and trail().
  EXPECT_TRUE(g_sim->clear_log());
  return vrm;
}

void Vrm_Test::fault(const std::string& rule_json)
{
  control("POST", "faults", rule_json);
}

void Vrm_Test::config(const std::string& json)
{
  control("POST", "config", json);
}

void Vrm_Test::set_user(const std::string& json)
{
  control("POST", "user", json);
}

json_spirit::Value Vrm_Test::state()
{
  json_spirit::Value reply;
  control("GET", "state", "", &reply);
  return reply;
}

void Vrm_Test::write_disk(const std::string& volume, unsigned long long offset, const std::string& hex)
{
  // The offset is written as a bare JSON number, and the data is carried as hex text.
  control("POST", "disk",
          R"({"volume": ")" + volume + R"(", "offset": )" + std::to_string(offset) + R"(, "hex": ")" + hex +
              R"("})");
}

std::string Vrm_Test::read_disk(const std::string& volume, unsigned long long offset,
                                unsigned long long length)
{
  json_spirit::Value reply;
  control("GET",
          "disk?volume=" + volume + "&offset=" + std::to_string(offset) + "&length=" + std::to_string(length),
          "", &reply);
  // A reply without a string "hex" field gives "" after a recorded failure.
  return str(reply, "hex");
}

json_spirit::Array Vrm_Test::log()
{
  return g_sim->requests();
}

bool path_matches(const std::string& path, std::string pattern)
{
  // Only a leading '^' and a trailing '$' are special. "^/service/sites$" needs an exact match,
  // "^/x" a prefix, "/clusters$" a suffix, and anything else a substring. An empty pattern matches
  // every path.
  const bool at_start = !pattern.empty() && pattern.front() == '^';
  if (at_start)
    pattern.erase(0, 1);
  const bool at_end = !pattern.empty() && pattern.back() == '$';
  if (at_end)
    pattern.pop_back();
  if (at_start && at_end)
    return path == pattern;
  if (at_start)
    return path.compare(0, pattern.size(), pattern) == 0;
  if (at_end)
    return path.size() >= pattern.size() && path.compare(path.size() - pattern.size(), pattern.size(), pattern) == 0;
  return path.find(pattern) != std::string::npos;
}

std::vector<json_spirit::Value> Vrm_Test::requests(const char* method, const std::string& pattern)
{
  std::vector<json_spirit::Value> out;
  // The method must match exactly, including case.
  for (const json_spirit::Value& e : log())
    if (str(e, "method") == method && path_matches(str(e, "path"), pattern))
      out.push_back(e);
  return out;
}

std::vector<std::string> Vrm_Test::trail()
{
  std::vector<std::string> out;
  // Gives one "METHOD path" string per logged request, in log order.
  for (const json_spirit::Value& e : log())
    out.push_back(str(e, "method") + " " + str(e, "path"));
  return out;
}

} // namespace vrm_test
