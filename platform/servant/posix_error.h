#pragma once
// The text of a POSIX error number, for log messages.
#include <string>

class POSIX_Error {
public:
  // `err` 0 takes the calling thread's errno at construction. `flags` is kept for the
  // platform's signature; no flag is defined.
  POSIX_Error(int err, int flags);

  int code() const { return code_; }
  const char* c_str() const { return text_.c_str(); }

private:
  int code_;
  std::string text_;
};
