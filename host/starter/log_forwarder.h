#pragma once
// The servant's ACE log, from every thread, as marked lines on one descriptor (the pipe that
// the agent reads; platform/servant/servant_log.h has the line format).
#include <ace/Log_Msg_Backend.h>

#include <mutex>

class Log_Forwarder : public ACE_Log_Msg_Backend {
public:
  // Installs itself as the process's log back end, writing to `fd`.
  explicit Log_Forwarder(int fd);
  ~Log_Forwarder() override;
  Log_Forwarder(const Log_Forwarder&) = delete;
  Log_Forwarder& operator=(const Log_Forwarder&) = delete;

  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override;

private:
  std::mutex lock_;  // one record's lines stay together
  int fd_;
  ACE_Log_Msg_Backend* saved_backend_;
  unsigned long saved_flags_;
};
