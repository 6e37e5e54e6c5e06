#include "testbed/vrm_sim/vrm_sim_process.h"

#include "platform/http/json_restful_client.h"
#include "platform/json/json_parser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testbed {

std::string Vrm_Sim_Process::basic_scenario()
{
  return std::string(VRM_SIM_DIR) + "/scenarios/basic.json";
}

Vrm_Sim_Process::Vrm_Sim_Process(std::string scenario, std::vector<std::string> args)
  : scenario_(std::move(scenario)), args_(std::move(args))
{
}

Vrm_Sim_Process::~Vrm_Sim_Process()
{
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {  // up to 5 s, then the hard way
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool Vrm_Sim_Process::start()
{
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vrm-sim-XXXXXX";
  if (::mkdtemp(&templ[0]) == nullptr) {
    error_ = "cannot make a scratch folder";
    return false;
  }
  dir_ = templ;
  std::string const ports = dir_ + "/ports.json";
  std::vector<std::string> argv = {VRM_SIM_PYTHON, std::string(VRM_SIM_DIR) + "/vrm_sim.py", "--data", dir_,
                                   "--ports-file", ports, "--exit-with-parent"};
  if (!scenario_.empty()) {
    argv.push_back("--scenario");
    argv.push_back(scenario_);
  }
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::vector<char*> cargv;
  for (std::string& a : argv)
    cargv.push_back(&a[0]);
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  int const rc = ::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    error_ = "cannot start " + argv[0];
    return false;
  }
  // A hang guard only (a loaded machine may take seconds): start-up time is a benchmark's.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(START_HANG_SECONDS);
  while (!std::filesystem::exists(ports)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "the simulator exited at start-up";
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "the simulator hangs: not ready after " + std::to_string(START_HANG_SECONDS) + " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(ports);
  std::stringstream text;
  text << in.rdbuf();
  json_spirit::Value v;
  if (!json_spirit::read(text.str(), v) || v.type() != json_spirit::obj_type) {
    error_ = "unreadable ports file";
    return false;
  }
  info_ = v.get_obj();
  const json_spirit::Object& o = info_;
  long long port = 0;
  json_spirit::object_get(o, "http_port", port);
  http_port_ = static_cast<uint16_t>(port);
  port = 0;
  json_spirit::object_get(o, "https_port", port);
  https_port_ = static_cast<uint16_t>(port);
  json_spirit::object_get(o, "ca_file", ca_file_);
  json_spirit::object_get(o, "token_file", token_file_);
  return true;
}

bool Vrm_Sim_Process::control(const char* method, const std::string& path, const json_spirit::Value* body,
                              json_spirit::Value* reply) const
{
  JSON_RESTful_Client client(false);
  client.reset(HTTP_Session_Factory::create("127.0.0.1", http_port_, false, nullptr, 1, nullptr, false, 10, 10,
                                            10, 0));
  HTTP_Method m = HTTP_METHOD_GET;
  for (HTTP_Method c : {HTTP_METHOD_GET, HTTP_METHOD_POST, HTTP_METHOD_PUT, HTTP_METHOD_DELETE})
    if (std::string(http_method_string(c)) == method)
      m = c;
  HTTP_Request req(m, "/control/" + path, true);
  return client.request(req, body, nullptr, reply);
}

bool Vrm_Sim_Process::add_fault(const std::string& rule_json) const
{
  json_spirit::Value rule;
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
