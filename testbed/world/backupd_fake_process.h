#pragma once
// Runs the backup-server fake (testbed/backupd_fake) as a child process for a test: a scratch
// folder holding its access key (mode 0600), storage rows, alerts and certificates, free ports
// on 127.0.0.1. The destructor stops it and removes the folder.
#include "platform/json/json_spirit_value.h"
#include "testbed/peer_process/peer_process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

class Backupd_Fake_Process {
public:
  // tls_files: certificate, key and CA of its HTTPS listener (empty: it makes its own).
  explicit Backupd_Fake_Process(std::string access_key, std::vector<std::string> tls_files = {});
  ~Backupd_Fake_Process();
  Backupd_Fake_Process(const Backupd_Fake_Process&) = delete;
  Backupd_Fake_Process& operator=(const Backupd_Fake_Process&) = delete;

  // Starts it and waits until it listens (a hang guard of 60 s). False, with error() set.
  bool start();
  const std::string& error() const { return error_.empty() ? peer_.error() : error_; }

  uint16_t http_port() const { return ports_.http_port; }
  uint16_t https_port() const { return ports_.https_port; }
  const std::string& ca_file() const { return ports_.ca_file; }
  const std::string& data_dir() const { return peer_.dir(); }
  const std::string& rows_file() const { return rows_file_; }
  const std::string& alerts_file() const { return alerts_file_; }

  // Replaces the storage rows it serves ({"rows": rows}); it reads them on every request.
  bool write_rows(const json_spirit::Array& rows) const;
  // The alerts it accepted, oldest first.
  std::vector<json_spirit::Value> alerts() const;
  // Its request log (access keys masked); empty on failure.
  json_spirit::Array requests() const;

private:
  std::string access_key_;
  std::vector<std::string> tls_files_;
  Peer_Process peer_;
  Peer_Process::Ports ports_;
  std::string rows_file_;
  std::string alerts_file_;
  std::string error_;  // what failed here rather than in starting the peer
};

} // namespace testbed
