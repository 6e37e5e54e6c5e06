#pragma once
// The environment of processes started from ACE_Process_Options: what the options set, over
// what the starting process has.
#include <ace/Process.h>

#include <string>
#include <vector>

// Puts `value` in front of the environment variable `name` of the process to start, joined by
// ':' (the current value is the one the options already set, else the starting process's).
// Empty elements are dropped from both sides: in a search path such as LD_LIBRARY_PATH an
// empty element means the current directory. False with errno set (EINVAL for a name that is
// empty or holds '=', ENOMEM when the options' environment buffer is full).
bool prepend_process_options_env(ACE_Process_Options& options, const char* name,
                                 const char* value);

// The value the options set for `name` (the last setting wins); false when they set none.
bool process_options_getenv(ACE_Process_Options& options, const std::string& name,
                            std::string& value);

// The environment of the process to start, "NAME=VALUE" strings: the starting process's own
// (when the options inherit it), with the options' settings replacing or adding variables.
std::vector<std::string> process_options_environment(ACE_Process_Options& options);
