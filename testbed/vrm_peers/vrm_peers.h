#pragma once
// Helpers around the VRM simulator shared by tests and the demo driver: the stored (encrypted)
// form of a VRM password, and CNA disk servers on 127.0.0.1 that serve the simulator's disk
// files with the tokens its backup resources hand out.
#include "testbed/cna_server/cna_server.h"
#include "testbed/vrm_sim/vrm_sim_process.h"

#include <cstdint>
#include <memory>
#include <string>

namespace testbed {

// The password as an agent keeps it in a VRM account, under the key the VCenter facade
// decrypts with.
std::string stored_vrm_password(const std::string& plain);

// A started CNA disk server (TLS or plain TCP, any free port) whose root is the simulator's
// data folder and whose tokens are the simulator's token file; empty, with error set, when it
// cannot start.
std::unique_ptr<cna::Server> start_cna_server(const Vrm_Sim_Process& sim, bool tls,
                                              std::string& error);

// Writes the certificate that signed a TLS server's certificate into the simulator's data
// folder and returns the file's path; empty when it cannot be written.
std::string write_cna_ca(const Vrm_Sim_Process& sim, const cna::Server& tls_server);

// Makes the simulator's backup resources name 127.0.0.1 and these ports (plain and TLS), and
// hand out the certificate in ca_file with TLS resources (empty: none). True when it took.
bool point_vrm_at_cna(const Vrm_Sim_Process& sim, uint16_t port, uint16_t tls_port,
                      const std::string& ca_file);

// Both CNA disk servers of a simulator, plain and TLS, started and named by its backup
// resources (with the TLS server's CA). False, with error set, when any step fails.
bool start_cna_servers(const Vrm_Sim_Process& sim, std::unique_ptr<cna::Server>& plain,
                       std::unique_ptr<cna::Server>& tls, std::string& error);

} // namespace testbed
