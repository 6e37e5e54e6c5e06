#include "host/starter/log_forwarder.h"

#include "platform/runtime/log_line.h"
#include "platform/servant/servant_log.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>

#include <cerrno>
#include <string>

#include <unistd.h>

ssize_t Log_Forwarder::log(ACE_Log_Record& record)
{
  // Made safe before it is split into lines: a CR or LF in a value cannot make a line of its own.
  const std::string lines = encode_servant_log_record(static_cast<ACE_Log_Priority>(record.type()),
                                                      log_line_text(record.msg_data()));
  std::lock_guard<std::mutex> guard(lock_);
  return write_whole(fd_, lines);  // -1: the agent stopped reading
}
