#include "platform/runtime/state_file.h"

#include "platform/runtime/path_conf.h"
#include "platform/runtime/state_folder.h"
#include "platform/runtime/test_fault_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

int open_in(int dir_fd, const std::string& name, const std::string& path, const char* what,
            int flags, mode_t mode, std::string& error)
{
  const std::string shown = std::string(what) + " '" + path + "'";
  // O_NONBLOCK keeps a FIFO from holding the open until a peer comes; taken off again below.
  // O_TRUNC waits for the checks: it would cut a file elsewhere through a hard link.
  const int fd =
      ::openat(dir_fd, name.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP)
      return refuse(-1, err, "Refused the " + shown + ": it is a symbolic link", error);
    // A FIFO opened for writing alone fails (ENXIO) before it can be looked at.
    struct stat at;
    if (::fstatat(dir_fd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(at.st_mode) &&
        !S_ISLNK(at.st_mode))
      return refuse(-1, err, "Refused the " + shown + ": it is not a regular file", error);
    return refuse(-1, err, "Failed to open the " + shown + ": " + errno_text(err), error);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return refuse(fd, err, "Failed to inspect the " + shown + ": " + errno_text(err), error);
  }
  if (!S_ISREG(st.st_mode))
    return refuse(fd, EINVAL, "Refused the " + shown + ": it is not a regular file", error);
  // Removed by its owner between the lookup and now: gone, as if the open had come later.
  if (st.st_nlink == 0)
    return refuse(fd, ENOENT, "Failed to open the " + shown + ": it was removed", error);
  // A second name may lie outside the state folder: writing here would change that file too.
  if (st.st_nlink != 1)
    return refuse(fd, EMLINK,
                  "Refused the " + shown + ": it has " + std::to_string(st.st_nlink) +
                      " hard links, not one",
                  error);
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    return refuse(fd, err, "Failed to empty the " + shown + ": " + errno_text(err), error);
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      const int err = errno;
      return refuse(fd, err, "Failed to set up the " + shown + ": " + errno_text(err), error);
    }
  }
  return fd;
}

} // namespace

int open_state_file(const std::string& path, const char* what, int flags, mode_t mode,
                    std::string& error)
{
  return open_in(AT_FDCWD, path, path, what, flags, mode, error);
}

int open_state_file_at(const State_Folder& folder, const std::string& name, const char* what,
                       int flags, mode_t mode, std::string& error)
{
  if (!folder.is_open() || !is_safe_path_name(name))
    return refuse(-1, EINVAL,
                  "Refused the " + std::string(what) + " '" + folder.path_of(name) +
                      "': not a plain name in an open folder",
                  error);
  return open_in(folder.fd(), name, folder.path_of(name), what, flags, mode, error);
}

int allocate_state_file(int fd, off_t size)
{
  if (const int err = platform_test::test_fault("FC_TEST_STATE_FAULT", "allocate"))
    return err;
  int rc;
  do
    rc = ::posix_fallocate(fd, 0, size);
  while (rc == EINTR);
  if (rc != EOPNOTSUPP && rc != ENOSYS)
    return rc;
  // Written zeros take blocks too; only past the end, where no byte of the record lies yet.
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return errno;
  static const char zeros[4096] = {};
  for (off_t at = st.st_size; at < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(size - at, sizeof zeros));
    const ssize_t w = ::pwrite(fd, zeros, n, at);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return w < 0 ? errno : ENOSPC;
    at += w;
  }
  return 0;
}
