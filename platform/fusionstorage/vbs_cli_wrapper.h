#pragma once
// Attaches a FusionStorage volume or snapshot to this host through the VBS command-line tool
// (vbs_settings.h), which makes it readable and writable as a block device:
//
//   <tool> attach --name NAME   prints "dev_addr=<device path>"; exit 2: no such volume
//   <tool> detach --name NAME
//
// The tool runs with an argument vector, no shell and a time-out; names are checked before
// they are passed and the device path it reports is checked before it is used. A wrapper
// still attached when it goes detaches.
#include "platform/fusionstorage/vbs_settings.h"

#include <string>
#include <vector>

namespace fusionstorage {

// The device path in the tool's attach answer: the text after "dev_addr=" on the last line
// that starts so, or empty. Not yet checked (check_device_path).
std::string reported_device(const std::string& answer);

class VBS_CLI_Wrapper {
public:
  // name: the volume or snapshot; attempts: how often a failed run of the tool is tried
  // (at least once).
  VBS_CLI_Wrapper(const std::string& name, unsigned int attempts);
  // names: the names the volume may be known under, tried in order.
  VBS_CLI_Wrapper(const std::vector<std::string>& names, unsigned int attempts);
  VBS_CLI_Wrapper(const std::vector<std::string>& names, unsigned int attempts,
                  const VBS_Settings& settings);
  ~VBS_CLI_Wrapper();
  VBS_CLI_Wrapper(const VBS_CLI_Wrapper&) = delete;
  VBS_CLI_Wrapper& operator=(const VBS_CLI_Wrapper&) = delete;

  bool attach();
  // True also when nothing is attached.
  bool detach();

  bool attached() const { return attached_; }
  // The checked path of the attached device; empty before attach.
  const std::string& dev_addr() const { return dev_addr_; }
  // The name that was attached.
  const std::string& attached_name() const { return attached_name_; }
  const std::string& error_text() const { return error_; }

private:
  enum class Run { ok, not_found, failed };
  Run run_(const std::vector<std::string>& args, std::string& out);

  std::vector<std::string> names_;
  unsigned int attempts_;
  VBS_Settings settings_;
  bool attached_ = false;
  std::string attached_name_;
  std::string dev_addr_;
  std::string error_;
};

} // namespace fusionstorage
