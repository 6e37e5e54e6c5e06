#pragma once
// What the process tests share: a scratch root for the agent's fixed paths, the test handler's
// svc.conf, a log callback that keeps the servants' lines, and a look at this process's
// children in /proc.
#include "platform/servant/servant.h"

#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Priority.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace servant_test {

// The scheduler name whose requests the test handler answers (service servant_test).
constexpr const char* METHOD = "servant.test";

std::string binary_dir();
std::string svc_conf();
std::string scratch();  // the test run's scratch root

// Names the build's starter and the test svc.conf; 0 on success.
int prepare(Servant& s, const std::string& name);

// Processes whose parent is this process (zombies included), from /proc.
std::vector<int> children();
// True when the process is gone or a zombie that is no child of ours.
bool process_gone(int pid);

class Kept_Log : public ACE_Log_Msg_Callback {
public:
  struct Line {
    ACE_Log_Priority priority;
    std::string text;
  };
  void log(ACE_Log_Record& record) override;
  std::vector<Line> lines() const;
  bool contains(const std::string& text) const;

private:
  mutable std::mutex lock_;  // guards lines_
  std::vector<Line> lines_;
};

} // namespace servant_test
