#pragma once
// One servant: the settings of the process that answers one JSON-RPC request of the agent.
// The servant task scheduler hands a fresh Servant to its start-up callback for every task;
// the callback names the program, its service configuration and the servant, and adds to the
// process's environment; the scheduler then starts the process (servant_process.h).
//
// The program is started with an argument vector, never through a shell:
//   PROGRAM --svc-conf CONFIGURATION --name NAME --channel-fd 3 --parent PID [ARGS...]
// A program named without '/' is looked up in the folders of $FC_SERVANT_PATH, then in the
// install folder's "bin", then beside the build's starter. docs/servant.md has the whole story.
#include <ace/Log_Msg_Callback.h>
#include <ace/Process.h>

#include <memory>
#include <string>
#include <vector>

class Servant {
public:
  // The channel's descriptor in the servant process.
  static constexpr int CHANNEL_FD = 3;

  Servant();
  ~Servant();
  Servant(const Servant&) = delete;
  Servant& operator=(const Servant&) = delete;

  // Sets the program, its service configuration, the working folder (null: the agent's),
  // further arguments (a null-terminated vector, or null) and the servant's name (null:
  // "servant"), and starts the process options afresh (the agent's environment, nothing
  // added). 0, or -1 with errno EINVAL when the program or the configuration is missing.
  int reset(const char* program, const char* configuration, const char* working_directory,
            const char* const* args, const char* name);

  // Where the servant's log lines go; null: the agent's own ACE log.
  void set_log_msg_callback(std::shared_ptr<ACE_Log_Msg_Callback> log_cb);
  std::shared_ptr<ACE_Log_Msg_Callback> log_msg_callback() const { return log_cb_; }

  // No flag is defined yet; the value is kept.
  void set_flags(unsigned long flags) { flags_ = flags; }
  unsigned long flags() const { return flags_; }

  // The options of the process to start: its environment (prepend_process_options_env) and
  // working folder. Its command line is not used: the arguments are the ones above.
  ACE_Process_Options& get_process_options() { return *options_; }

  const std::string& program() const { return program_; }
  const std::string& configuration() const { return configuration_; }
  const std::string& name() const { return name_; }
  const std::string& working_directory() const { return working_directory_; }
  const std::vector<std::string>& args() const { return args_; }

  // The program's path: `program()` when it holds a '/', else the first executable file of
  // that name in the search folders above; empty when none is found.
  std::string resolve_program() const;

private:
  std::string program_;
  std::string configuration_;
  std::string working_directory_;
  std::vector<std::string> args_;
  std::string name_ = "servant";
  std::shared_ptr<ACE_Log_Msg_Callback> log_cb_;
  unsigned long flags_ = 0;
  std::unique_ptr<ACE_Process_Options> options_;
};
