#pragma once
// The first error a servant's VM run logs, from any of its threads: the reason its answer gives
// when the run fails, so that the job can name why the VM failed. Installed for the run, it
// passes every record on to the log back end that was in place (the servant's log to the agent).
#include <ace/Log_Msg_Backend.h>

#include <mutex>
#include <string>

namespace fusioncompute {

class First_Error_Log : public ACE_Log_Msg_Backend {
public:
  First_Error_Log();
  ~First_Error_Log() override;
  First_Error_Log(const First_Error_Log&) = delete;
  First_Error_Log& operator=(const First_Error_Log&) = delete;

  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override;

  // The first record at LM_ERROR or worse, without its line end ("" when none).
  std::string first() const;

private:
  ACE_Log_Msg_Backend* next_;  // null: none was installed, the record is not passed on
  mutable std::mutex lock_;    // guards first_
  std::string first_;
};

} // namespace fusioncompute
