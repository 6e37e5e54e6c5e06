/*
 * Drives the VBS tool to attach one of several candidate names and later detach it. attach tries
 * the names in order through run_, which runs the tool up to attempts_ times and sorts each
 * outcome into ok, not found or failed. The first success has its reported device path taken by
 * reported_device and checked before it is stored in dev_addr_. attached_ and attached_name_ are
 * what detach and the destructor act on, so a wrapper left attached detaches when it goes.
 */
#include "platform/fusionstorage/vbs_cli_wrapper.h"

#include "platform/fusionstorage/names.h"
#include "platform/fusionstorage/run_program.h"

#include <ace/Log_Msg.h>

#include <sstream>

namespace fusionstorage {

std::string reported_device(const std::string& answer)
{
  std::string path;
  std::istringstream lines(answer);
  // Every matching line overwrites path, so the last one wins: "x=1\ndev_addr=/dev/sdb\n" gives
  // "/dev/sdb".
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, 9, "dev_addr=") == 0)
      path = line.substr(9);
  return path;
}

VBS_CLI_Wrapper::VBS_CLI_Wrapper(const std::string& name, unsigned int attempts)
    : VBS_CLI_Wrapper(std::vector<std::string>{name}, attempts)
{
}

VBS_CLI_Wrapper::VBS_CLI_Wrapper(const std::vector<std::string>& names, unsigned int attempts)
    : VBS_CLI_Wrapper(names, attempts, VBS_Settings::from_environment())
{
}

VBS_CLI_Wrapper::VBS_CLI_Wrapper(const std::vector<std::string>& names, unsigned int attempts,
                                 const VBS_Settings& settings)
    : names_(names), attempts_(attempts == 0 ? 1 : attempts), settings_(settings)
{
}

VBS_CLI_Wrapper::~VBS_CLI_Wrapper()
{
  if (attached_ && !detach())
    ACE_ERROR((LM_ERROR, "Failed to detach FusionStorage volume %s: %s\n", attached_name_.c_str(),
               error_.c_str()));
}

VBS_CLI_Wrapper::Run VBS_CLI_Wrapper::run_(const std::vector<std::string>& args, std::string& out)
{
  // Exit code 2 returns at once without further attempts; a time-out or any other exit code is
  // tried again, and error_ keeps the reason of the last attempt.
  for (unsigned int i = 0; i < attempts_; ++i) {
    const Program_Result r = run_program(settings_.cli_path, args, settings_.timeout);
    if (!r.started) {
      error_ = r.error;
      return Run::failed;  // trying again would not help
    }
    // A run that outlived its time-out never counts, whatever exit code it ended with: its
    // output may be cut short.
    if (!r.timed_out && r.exit_code == 0) {
      out = r.out;
      return Run::ok;
    }
    if (!r.timed_out && r.exit_code == 2)
      return Run::not_found;
    if (r.timed_out)
      error_ = "the VBS tool did not finish within " + std::to_string(settings_.timeout.count()) +
               " ms";
    else
      error_ = "the VBS tool failed (exit code " + std::to_string(r.exit_code) + "): " + r.err;
  }
  return Run::failed;
}

bool VBS_CLI_Wrapper::attach()
{
  error_.clear();
  if (attached_)
    return true;
  std::string refused;
  // A refused name or an unknown one moves on to the next name; only a failed run stops the
  // search.
  for (const std::string& name : names_) {
    if (!is_safe_volume_name(name)) {
      refused = "refused volume name '" + name + "'";
      ACE_ERROR((LM_ERROR, "Refused to pass the FusionStorage volume name '%s' to the VBS tool.\n",
                 name.c_str()));
      continue;
    }
    std::string out;
    const Run r = run_({"attach", "--name", name}, out);
    if (r == Run::not_found)
      continue;
    if (r == Run::failed) {
      ACE_ERROR((LM_ERROR, "Failed to attach FusionStorage volume %s: %s\n", name.c_str(),
                 error_.c_str()));
      return false;
    }
    const std::string path = reported_device(out);
    // Marked attached before the path check so that detach can undo the attach when the path is
    // refused.
    attached_ = true;
    attached_name_ = name;
    std::string resolved, why;
    if (!check_device_path(path, settings_.device_folder, &resolved, &why)) {
      const std::string refusal =
          "the VBS tool reported the device '" + path + "' for " + name + ", which " + why;
      ACE_ERROR((LM_ERROR, "Refused FusionStorage device: %s.\n", refusal.c_str()));
      detach();
      error_ = refusal;
      return false;
    }
    dev_addr_ = resolved;
    return true;
  }
  // error_ can still be empty here only when every name was unknown or refused; the last refusal,
  // if any, is reported in preference.
  if (error_.empty())
    error_ = refused.empty() ? "no FusionStorage volume is known by the names given" : refused;
  return false;
}

bool VBS_CLI_Wrapper::detach()
{
  if (!attached_)
    return true;
  std::string out;
  const Run r = run_({"detach", "--name", attached_name_}, out);
  if (r == Run::failed)
    return false;
  // A detach answered with not_found also counts as detached.
  attached_ = false;
  dev_addr_.clear();
  return true;
}

} // namespace fusionstorage
