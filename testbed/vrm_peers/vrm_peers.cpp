/*
 * Glue between the VRM simulator and the CNA disk servers: a password in its stored encrypted
 * form, and two servers started on the simulator's data folder and token file, the TLS server's CA
 * written into that folder, and the simulator told over its control interface where to find both.
 * start_cna_servers runs these steps in order and stops at the first failure.
 */
#include "testbed/vrm_peers/vrm_peers.h"

#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "platform/json/json_spirit_value.h"
#include "platform/security/crypt_string.h"

#include <fstream>

namespace testbed {

std::string stored_vrm_password(const std::string& plain)
{
  const qorv::Secure_String key =
      vrm_password_key(fusioncompute::FusionCompute_VCenter::BUILTIN_PASSWORD_KEY);
  const qorv::Secure_String cipher =
      encrypt_string(qorv::Secure_String(plain.c_str()), key.c_str(), key.size());
  return std::string(cipher.c_str());
}

std::unique_ptr<cna::Server> start_cna_server(const Vrm_Sim_Process& sim, bool tls,
                                              std::string& error)
{
  cna::Server_Options opts;
  opts.root = sim.data_dir();
  opts.tokens_file = sim.token_file();
  opts.tls = tls;
  // The server is returned only once start succeeded; on failure it is destroyed here and error
  // holds the reason.
  auto server = std::make_unique<cna::Server>(opts);
  if (!server->start(error))
    return nullptr;
  return server;
}

std::string write_cna_ca(const Vrm_Sim_Process& sim, const cna::Server& tls_server)
{
  const std::string file = sim.data_dir() + "/cna-ca.pem";
  std::ofstream out(file, std::ios::trunc);
  out << tls_server.ca_pem();
  out.close();
  // out is checked after close, so a failed flush also yields an empty path.
  return out ? file : std::string();
}

bool point_vrm_at_cna(const Vrm_Sim_Process& sim, uint16_t port, uint16_t tls_port,
                      const std::string& ca_file)
{
  json_spirit::Object cna;
  cna["host"] = "127.0.0.1";
  cna["port"] = static_cast<int>(port);
  cna["tls_port"] = static_cast<int>(tls_port);
  cna["ca_file"] = ca_file;
  json_spirit::Object body;
  body["cna"] = cna;
  const json_spirit::Value v(body);
  return sim.control("POST", "config", &v);
}

bool start_cna_servers(const Vrm_Sim_Process& sim, std::unique_ptr<cna::Server>& plain,
                       std::unique_ptr<cna::Server>& tls, std::string& error)
{
  std::string why;
  plain = start_cna_server(sim, false, why);
  // The TLS server is tried only when the plain one started, so why names whichever failed first.
  if (plain)
    tls = start_cna_server(sim, true, why);
  if (!plain || !tls) {
    error = "CNA disk server: " + why;
    return false;
  }
  const std::string ca = write_cna_ca(sim, *tls);
  if (ca.empty() || !point_vrm_at_cna(sim, plain->port(), tls->port(), ca)) {
    error = "cannot point the VRM simulator at the CNA disk servers";
    return false;
  }
  return true;
}

} // namespace testbed
