#pragma once
// Points the agent's state folder (FC_ROOT_DIR) at a scratch folder for one test's life, so
// that the files a test makes there (rate budgets) start afresh and go with it.
#include "tests/storage/temp_dir.h"

#include <cstdlib>
#include <string>

namespace storage_test {

class State_Root {
public:
  State_Root()
  {
    const char* const old = std::getenv("FC_ROOT_DIR");
    had_ = old != nullptr;
    if (had_)
      old_ = old;
    ::setenv("FC_ROOT_DIR", dir_.path().c_str(), 1);
  }
  ~State_Root()
  {
    if (had_)
      ::setenv("FC_ROOT_DIR", old_.c_str(), 1);
    else
      ::unsetenv("FC_ROOT_DIR");
  }
  State_Root(const State_Root&) = delete;
  State_Root& operator=(const State_Root&) = delete;

  const std::string& path() const { return dir_.path(); }

private:
  Temp_Dir dir_;
  bool had_ = false;
  std::string old_;
};

} // namespace storage_test
