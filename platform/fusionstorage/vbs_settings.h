#pragma once
// Settings of the VBS command-line tool, from the environment:
//   FC_VBS_CLI            absolute path of the tool
//                         (default: "/opt/varnel/orbane3/bin/vbs_cli" below FC_ROOT_DIR)
//   FC_VBS_TIMEOUT        seconds one run of the tool may take (default 120)
//   FC_VBS_DEVICE_FOLDER  a folder whose regular files are accepted as attached devices, for
//                         tests and demos (default: none, only block devices are accepted)
#include <chrono>
#include <string>

namespace fusionstorage {

struct VBS_Settings {
  std::string cli_path;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::string device_folder;

  // The settings as the environment gives them now.
  static VBS_Settings from_environment();
};

} // namespace fusionstorage
