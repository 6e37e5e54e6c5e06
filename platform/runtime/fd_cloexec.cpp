/*
 * Sets close-on-exec on a descriptor, writing the flags only when the flag is still clear.
 */
#include "platform/runtime/fd_cloexec.h"

#include <cerrno>

#include <fcntl.h>

int enable_fd_cloexec(ACE_HANDLE fd)
{
  if (fd == ACE_INVALID_HANDLE) {
    errno = EBADF;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0)
    return -1;
  if ((flags & FD_CLOEXEC) != 0)
    return 0;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0 ? -1 : 0;
}
