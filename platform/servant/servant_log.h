#pragma once
// How a servant's log lines travel to the agent: the servant's standard output and error are
// one pipe to the agent, which hands every line to the servant's log callback. The starter
// marks the lines of its ACE log with their priority ("\x01" PRIORITY "\x02" TEXT); any other
// line (a library's own output) counts as LM_INFO.
#include <ace/Log_Priority.h>

#include <string>

// The line(s) of one log record: each line of `text` marked with `priority`, each ending in
// '\n'.
std::string encode_servant_log_record(ACE_Log_Priority priority, const std::string& text);

// One received line without its '\n': its priority and text.
void decode_servant_log_line(const std::string& line, ACE_Log_Priority& priority,
                             std::string& text);
