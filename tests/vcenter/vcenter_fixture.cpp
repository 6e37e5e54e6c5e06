/*
 * Runs one VRM simulator process for each test and gives tests helpers to log the facade in,
 * inject faults, send control requests and read back what the simulator received. SetUp starts the
 * simulator, and every later helper talks to it. login hands the facade the stored form of the
 * password, never the plain text. requests() turns the simulator's request log into Seen records,
 * filtered by method and path substring. The log helpers search the captured ACE lines, matching
 * each line's text exactly or by a fixed prefix and infix.
 */
#include "vcenter_fixture.h"

#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <strings.h>

#include <cstdlib>

namespace vcenter_test {

using fusioncompute::FusionCompute_VCenter;

std::string scenario(const std::string& name)
{
  // Keeps the basic scenario's directory (everything up to and including the last '/') and appends
  // name. If there is no '/', rfind gives npos, npos + 1 wraps to 0, and the result is just name.
  const std::string basic = testbed::Vrm_Sim_Process::basic_scenario();
  return basic.substr(0, basic.rfind('/') + 1) + name;
}

std::string stored_password(const std::string& plain)
{
  return testbed::stored_vrm_password(plain);
}

std::string Seen::header(const std::string& name) const
{
  // Header names match case-insensitively and the first match wins. A header that is missing and
  // one whose value is not a string both give the same empty string.
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0 && h.second.type() == json_spirit::str_type)
      return h.second.get_str();
  return std::string();
}

Vcenter_Test::Vcenter_Test(std::string scenario_file, std::vector<std::string> args)
  : sim_(std::move(scenario_file), std::move(args))
{
}

void Vcenter_Test::SetUp()
{
  // A fatal failure here makes gtest skip the test body, so no test runs against a simulator that
  // did not start.
  ASSERT_TRUE(sim_.start()) << sim_.error();
}

int Vcenter_Test::login(FusionCompute_VCenter& vc, const std::string& user,
                        const std::string& password, std::string* err)
{
  const std::string stored = stored_password(password);
  // The false argument selects plain HTTP to the simulator on loopback. The facade's return code
  // is passed straight through, and 0 means success.
  return vc.login("127.0.0.1", sim_.http_port(), false, user.c_str(), stored.c_str(), err);
}

void Vcenter_Test::login_or_fail()
{
  // Clearing after login means later requests() calls count only what the test itself caused, not
  // the session setup.
  ASSERT_EQ(login(vc_), 0) << all_log_text();
  clear_requests();
}

std::vector<Seen> Vcenter_Test::requests(const std::string& method, const std::string& path_part)
{
  std::vector<Seen> out;
  // Each log entry that is not a JSON object is skipped. Filtering happens only after the entry is
  // parsed into a Seen.
  for (const json_spirit::Value& v : sim_.requests()) {
    if (v.type() != json_spirit::obj_type)
      continue;
    const json_spirit::Object& o = v.get_obj();
    Seen s;
    json_spirit::object_get(o, "method", s.method);
    json_spirit::object_get(o, "path", s.path);
    json_spirit::object_get(o, "query", s.query);
    json_spirit::object_get(o, "headers", s.headers);
    if (const json_spirit::Value* b = json_spirit::object_get_value(o, "body"))
      s.body = *b;
    // An empty method matches every method. An empty path_part also matches every path, because
    // find("") returns 0.
    if (!method.empty() && s.method != method)
      continue;
    if (s.path.find(path_part) == std::string::npos)
      continue;
    out.push_back(std::move(s));
  }
  return out;
}

void Vcenter_Test::clear_requests()
{
  // An ASSERT inside a void helper returns only from the helper, so the calling test keeps running
  // after it records the failure.
  ASSERT_TRUE(sim_.clear_log());
}

void Vcenter_Test::fault(const std::string& rule_json)
{
  ASSERT_TRUE(sim_.add_fault(rule_json)) << rule_json;
}

json_spirit::Value Vcenter_Test::control(const char* method, const std::string& path,
                                         const json_spirit::Value* body)
{
  json_spirit::Value reply;
  // This uses EXPECT because the function returns a value. On failure the caller gets whatever
  // reply holds, the default Value if nothing was written.
  EXPECT_TRUE(sim_.control(method, path, body, &reply)) << method << " " << path;
  return reply;
}

void Vcenter_Test::advance_vrm_clock(long seconds)
{
  json_spirit::Object body;
  // Sends {"advance": seconds} as a POST to the simulator's "clock" control path.
  body["advance"] = seconds;
  const json_spirit::Value v(body);
  control("POST", "clock", &v);
}

bool Vcenter_Test::logged(ACE_Log_Priority p, const std::string& text) const
{
  // Both the priority and the full text must match, including any trailing newline, which is why
  // callers pass "\n".
  for (const testbed::Log_Line& l : log_.lines())
    if (l.priority == p && l.text == text)
      return true;
  return false;
}

bool Vcenter_Test::check_failed(const std::string& what) const
{
  // The line must start with "Unexpected error in " and contain ", " + what + ":\n". For example,
  // what = "vm_uri is empty" needs ", vm_uri is empty:\n" somewhere after that prefix.
  for (const testbed::Log_Line& l : log_.lines())
    if (l.priority == LM_EMERGENCY && l.text.rfind("Unexpected error in ", 0) == 0 &&
        l.text.find(", " + what + ":\n") != std::string::npos)
      return true;
  return false;
}

std::string Vcenter_Test::all_log_text() const
{
  std::string out;
  for (const testbed::Log_Line& l : log_.lines())
    out += l.text;
  return out;
}

} // namespace vcenter_test
