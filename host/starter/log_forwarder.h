#pragma once
// The servant's ACE log, from every thread, as marked lines on one descriptor (the pipe that
// the agent reads; platform/servant/servant_log.h has the line format).
#include "platform/runtime/log_line.h"

#include <mutex>

class Log_Forwarder : public Installed_Log_Backend {
public:
  // Installs itself as the process's log back end, writing to `fd`.
  explicit Log_Forwarder(int fd) : fd_(fd) {}
  ssize_t log(ACE_Log_Record& record) override;

private:
  std::mutex lock_;  // one record's lines stay together
  int fd_;
};
