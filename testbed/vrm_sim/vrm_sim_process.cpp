/*
 * Wraps the VRM simulator's child process: start() builds its command line around the Peer_Process
 * scratch folder and ports file, and every control call then sends a fresh plain-HTTP request to
 * the port the ports file named. Control calls need a successful start(), since before it
 * http_port is 0.
 */
#include "testbed/vrm_sim/vrm_sim_process.h"

#include "platform/http/json_restful_client.h"
#include "platform/json/json_parser.h"

#include <utility>

namespace testbed {

std::string Vrm_Sim_Process::basic_scenario()
{
  return std::string(VRM_SIM_DIR) + "/scenarios/basic.json";
}

Vrm_Sim_Process::Vrm_Sim_Process(std::string scenario, std::vector<std::string> args)
  : scenario_(std::move(scenario)), args_(std::move(args)), peer_("the simulator", "vrm-sim")
{
}

Vrm_Sim_Process::~Vrm_Sim_Process() = default;

bool Vrm_Sim_Process::start()
{
  // The folder must exist first: its path and the ports file path go on the command line.
  if (!peer_.make_dir())
    return false;
  std::vector<std::string> argv = {VRM_SIM_PYTHON, std::string(VRM_SIM_DIR) + "/vrm_sim.py", "--data",
                                   peer_.dir(), "--ports-file", peer_.ports_file(), "--exit-with-parent"};
  if (!scenario_.empty()) {
    argv.push_back("--scenario");
    argv.push_back(scenario_);
  }
  // Extra options come last, after the scenario.
  argv.insert(argv.end(), args_.begin(), args_.end());
  if (!peer_.start(std::move(argv), START_HANG_SECONDS, ports_))
    return false;
  // The token file path comes from the ports file's extra entries.
  json_spirit::object_get(ports_.info, "token_file", token_file_);
  return true;
}

bool Vrm_Sim_Process::control(const char* method, const std::string& path, const json_spirit::Value* body,
                              json_spirit::Value* reply) const
{
  JSON_RESTful_Client client(false);
  client.reset(HTTP_Session_Factory::create("127.0.0.1", ports_.http_port, false, nullptr, 1, nullptr, false, 10, 10,
                                            10, 0));
  HTTP_Method m = HTTP_METHOD_GET;
  // Matches method against the listed methods' names; any other text falls back to GET.
  for (HTTP_Method c : {HTTP_METHOD_GET, HTTP_METHOD_POST, HTTP_METHOD_PUT, HTTP_METHOD_DELETE})
    if (std::string(http_method_string(c)) == method)
      m = c;
  HTTP_Request req(m, "/control/" + path, true);
  return client.request(req, body, nullptr, reply);
}

bool Vrm_Sim_Process::add_fault(const std::string& rule_json) const
{
  json_spirit::Value rule;
  // Text that is not valid JSON fails without contacting the simulator.
  return json_spirit::read(rule_json, rule) && control("POST", "faults", &rule);
}

json_spirit::Array Vrm_Sim_Process::requests(int since) const
{
  json_spirit::Value reply;
  if (!control("GET", "log?since=" + std::to_string(since), nullptr, &reply) ||
      reply.type() != json_spirit::obj_type)
    return {};
  const json_spirit::Value* r = json_spirit::object_get_value(reply.get_obj(), "requests");
  return r != nullptr && r->type() == json_spirit::array_type ? r->get_array() : json_spirit::Array();
}

bool Vrm_Sim_Process::clear_log() const
{
  return control("DELETE", "log");
}

} // namespace testbed
