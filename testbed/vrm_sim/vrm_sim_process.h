#pragma once
// Runs the VRM simulator as a child process for a test: a scratch data folder, free ports on
// 127.0.0.1, and its control interface. The destructor stops it and removes the folder.
#include "platform/json/json_spirit_value.h"
#include "testbed/peer_process/peer_process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

class Vrm_Sim_Process {
public:
  // The scenario shipped with the simulator that most tests use.
  static std::string basic_scenario();
  // Seconds a start may take before it counts as hung (far above any start under load).
  enum { START_HANG_SECONDS = 60 };

  // scenario: a scenario file (empty: none, one site); args: further command-line options.
  explicit Vrm_Sim_Process(std::string scenario = basic_scenario(), std::vector<std::string> args = {});
  ~Vrm_Sim_Process();
  Vrm_Sim_Process(const Vrm_Sim_Process&) = delete;
  Vrm_Sim_Process& operator=(const Vrm_Sim_Process&) = delete;

  // Starts it and waits (at most START_HANG_SECONDS) until it listens. False, with error() set, otherwise.
  bool start();
  const std::string& error() const { return peer_.error(); }

  uint16_t http_port() const { return ports_.http_port; }
  uint16_t https_port() const { return ports_.https_port; }
  const std::string& ca_file() const { return ports_.ca_file; }
  const std::string& data_dir() const { return peer_.dir(); }
  const std::string& token_file() const { return token_file_; }
  // The ports file as the simulator wrote it (also "vbs_root", "ceph_pool" when it has them).
  const json_spirit::Object& info() const { return ports_.info; }

  // A control request over plain HTTP (path below "/control/", e.g. "faults"); true on 2xx.
  bool control(const char* method, const std::string& path, const json_spirit::Value* body = nullptr,
               json_spirit::Value* reply = nullptr) const;
  // Adds one fault rule given as JSON text.
  bool add_fault(const std::string& rule_json) const;
  // The request log since entry `since` (the "requests" array); empty on failure.
  json_spirit::Array requests(int since = 0) const;
  bool clear_log() const;

private:
  std::string scenario_;
  std::vector<std::string> args_;
  Peer_Process peer_;
  Peer_Process::Ports ports_;
  std::string token_file_;
};

} // namespace testbed
