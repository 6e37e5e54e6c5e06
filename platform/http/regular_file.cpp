#include "platform/http/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

class Fd_Guard {
public:
  explicit Fd_Guard(int fd) : fd_(fd) {}
  ~Fd_Guard()
  {
    if (fd_ >= 0)
      ::close(fd_);  // read-only: nothing to lose on close
  }
  Fd_Guard(const Fd_Guard&) = delete;
  Fd_Guard& operator=(const Fd_Guard&) = delete;

private:
  const int fd_;
};

} // namespace

bool read_regular_file(const std::string& path, std::string& data, std::string& why)
{
  data.clear();
  // O_NONBLOCK makes the open of a FIFO return at once; the type is then read from the
  // descriptor itself, so nothing can be swapped in between a check and the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  const Fd_Guard guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
    return false;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0)
      return true;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      why = std::strerror(errno);
      data.clear();
      return false;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}
