#pragma once
// How to reach a Ceph cluster: the client's id (without "client."), its configuration file
// (empty: Ceph's own search, $CEPH_CONF first) and further settings as name/value strings.
#include "platform/json/json_spirit_value.h"

#include <string>

namespace ceph {

struct Options {
  std::string client_id;
  std::string ceph_config_file_path;
  json_spirit::Object ceph_configs;
};

} // namespace ceph
