#pragma once
// Owns one file descriptor and closes it when released.
#include <unistd.h>

namespace client_io {

class Unique_Fd {
public:
  Unique_Fd() = default;
  explicit Unique_Fd(int fd) : fd_(fd) {}
  ~Unique_Fd() { reset(); }
  Unique_Fd(Unique_Fd&& o) noexcept : fd_(o.release()) {}
  Unique_Fd& operator=(Unique_Fd&& o) noexcept
  {
    if (this != &o)
      reset(o.release());
    return *this;
  }
  Unique_Fd(const Unique_Fd&) = delete;
  Unique_Fd& operator=(const Unique_Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release()
  {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes fd; the result of that close.
  int reset(int fd = -1)
  {
    int rc = 0;
    if (fd_ >= 0)
      rc = ::close(fd_);
    fd_ = fd;
    return rc;
  }

private:
  int fd_ = -1;
};

} // namespace client_io
