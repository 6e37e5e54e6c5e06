#pragma once
// Settings of the HTTP client's TLS, from the environment; they apply to every HTTPS peer (VRM
// and the backup server alike):
//   FC_TLS_CA_FILE  a PEM file of CA certificates trusted besides the system's CA store (a
//                   regular file: anything else is refused without being waited on);
//   FC_TLS_VERIFY   "0", "no", "off" or "false" switches peer verification off (logged as a
//                   warning at every session made); anything else, or unset, verifies.
#include <string>

struct TLS_Settings {
  bool verify_peer = true;
  std::string ca_file;  // empty: the system store only
};

TLS_Settings tls_settings_from_env();
