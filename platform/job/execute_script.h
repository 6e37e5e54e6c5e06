#pragma once
// Runs a job's script: one command line, split into an argument vector and started directly,
// never through a shell, so no text of it is expanded or interpreted. Blanks separate the
// arguments; '...' keeps its text as it is, "..." and a backslash outside quotes keep the
// character after them. The program is found through PATH unless it holds a '/'.
#include <ace/Log_Msg_Callback.h>

#include <memory>
#include <string>
#include <vector>

// Non-zero when the script ran and exited with status 0; an empty (or blank) script succeeds
// at once. Every line the script writes to its standard output or error goes to `log_cb`, or,
// without one, to the ACE log at LM_INFO; `quiet` drops the lines instead.
int execute_script(const std::string& script, bool quiet,
                   std::shared_ptr<ACE_Log_Msg_Callback> log_cb);

// The argument vector of a command line; false for unbalanced quotes, a trailing backslash or
// a line break (a script is one command line).
bool split_command_line(const std::string& line, std::vector<std::string>& argv);
