#include "backup/fusioncompute/agent/servant/first_error_log.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>

namespace fusioncompute {

First_Error_Log::First_Error_Log() : next_(ACE_Log_Msg::msg_backend(this)) {}

First_Error_Log::~First_Error_Log()
{
  ACE_Log_Msg::msg_backend(next_);
}

ssize_t First_Error_Log::log(ACE_Log_Record& record)
{
  if (record.type() >= LM_ERROR) {
    std::lock_guard<std::mutex> guard(lock_);
    if (first_.empty() && record.msg_data() != nullptr) {
      first_ = record.msg_data();
      while (!first_.empty() && (first_.back() == '\n' || first_.back() == '\r'))
        first_.pop_back();
    }
  }
  return next_ != nullptr ? next_->log(record) : 0;
}

std::string First_Error_Log::first() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return first_;
}

} // namespace fusioncompute
