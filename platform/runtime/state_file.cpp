#include "platform/runtime/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string errno_text(int err)
{
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

// Closes fd, sets error and errno; answers -1.
int refuse(int fd, int err, const std::string& text, std::string& error)
{
  if (fd >= 0)
    ::close(fd);
  error = text;
  errno = err;
  return -1;
}

} // namespace

int open_state_file(const std::string& path, const char* what, int flags, mode_t mode,
                    std::string& error)
{
  const std::string name = std::string(what) + " '" + path + "'";
  // O_NONBLOCK keeps a FIFO from holding the open until a peer comes; taken off again below.
  // O_TRUNC waits for the checks: it would cut a file elsewhere through a hard link.
  const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP)
      return refuse(-1, err, "Refused the " + name + ": it is a symbolic link", error);
    // A FIFO opened for writing alone fails (ENXIO) before it can be looked at.
    struct stat at;
    if (::lstat(path.c_str(), &at) == 0 && !S_ISREG(at.st_mode) && !S_ISLNK(at.st_mode))
      return refuse(-1, err, "Refused the " + name + ": it is not a regular file", error);
    return refuse(-1, err, "Failed to open the " + name + ": " + errno_text(err), error);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return refuse(fd, err, "Failed to inspect the " + name + ": " + errno_text(err), error);
  }
  if (!S_ISREG(st.st_mode))
    return refuse(fd, EINVAL, "Refused the " + name + ": it is not a regular file", error);
  // A second name may lie outside the state folder: writing here would change that file too.
  if (st.st_nlink != 1)
    return refuse(fd, EMLINK,
                  "Refused the " + name + ": it has " + std::to_string(st.st_nlink) +
                      " hard links, not one",
                  error);
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    return refuse(fd, err, "Failed to empty the " + name + ": " + errno_text(err), error);
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      const int err = errno;
      return refuse(fd, err, "Failed to set up the " + name + ": " + errno_text(err), error);
    }
  }
  return fd;
}
