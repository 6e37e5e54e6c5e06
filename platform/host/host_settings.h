#pragma once
// The agent host's settings: one JSON settings file, then environment overrides. The agent's
// folders keep their install texts below the root directory of the runtime's path settings
// (FC_ROOT_DIR, FC_COMPONENT): the configuration folder "/etc/opt/varnel/orbane3/$COMPONENT",
// the state folder "/var/opt/varnel/orbane3/$COMPONENT" and the install folder
// "/opt/varnel/orbane3". docs/host.md lists every key and variable.
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct Storage_Pool_Setting {
  std::string uuid;
  std::string name;
  std::string url;   // where the pool's images live
  json_spirit::Object attributes;  // further members of the pool's entry, as given
};

struct Host_Settings_Data {
  std::string settings_file;  // the file loaded, empty when none was
  std::string svc_conf;       // the host's service configuration
  std::string backup_server_host = "127.0.0.1";
  std::uint16_t backup_server_port = 0;
  bool backup_server_ssl = false;
  std::string access_key;
  std::string node_access_key;
  bool on_backupd = false;
  // Whether a VRM login test that the backup server asks for may go over plain HTTP; off, so
  // that a password is never sent in clear unless the administrator allows it.
  bool allow_plain_vrm = false;
  std::string host_id;
  // How long a servant waits for the whole of its one request before it exits (0: no limit).
  unsigned servant_request_timeout = 60;
  // How long connecting to VRM may take, TCP and TLS handshake together, in seconds.
  unsigned vrm_connect_timeout = 120;
  std::map<std::string, Storage_Pool_Setting> storage_pools;  // by uuid
  std::map<std::string, json_spirit::Object> instances;       // VRM accounts by instance uuid
  std::map<std::string, std::string> rpc_methods;             // method -> service name
};

class Host_Settings {
public:
  static constexpr const char* CONFIG_DIR = "/etc/opt/varnel/orbane3/$COMPONENT";
  static constexpr const char* STATE_DIR = "/var/opt/varnel/orbane3/$COMPONENT";
  static constexpr const char* INSTALL_DIR = "/opt/varnel/orbane3";
  static constexpr const char* SETTINGS_NAME = "host.json";

  // The process's settings.
  static Host_Settings& instance();

  // Loads `path` (empty: $FC_HOST_SETTINGS, else host.json in the configuration folder, which
  // may be missing), then applies the environment. On failure nothing changes; 0 or -1 with the
  // reason in `error`.
  int load(const std::string& path, std::string& error);
  // Replaces the settings (tests).
  void set(const Host_Settings_Data& data);
  Host_Settings_Data get() const;

  static std::string config_dir();
  static std::string state_dir();
  static std::string install_dir();

private:
  mutable std::mutex lock_;  // guards data_
  Host_Settings_Data data_;
};

// Reads settings text into `data` (its members keep their values for absent keys), then the
// environment overrides. 0, or -1 with the reason.
int parse_host_settings(const std::string& text, Host_Settings_Data& data, std::string& error);
void apply_host_environment(Host_Settings_Data& data);
