/*
 * Takes, drops and probes an exclusive flock on a definition's activity file. acquire keeps the
 * locked descriptor open for as long as the lock is held; release or the destructor closes it.
 * held probes with a non-blocking shared lock on a fresh descriptor.
 */
#include "platform/job/job_activity_lock.h"

#include "platform/job/job_activity.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

Job_Activity_Lock::~Job_Activity_Lock()
{
  release();
}

int Job_Activity_Lock::acquire(const std::string& def_id, std::string& error)
{
  release();
  const std::string path = job_activity_path(def_id, false);
  if (path.empty()) {
    error = "'" + def_id + "' may not name a job";
    return -1;
  }
  // The activity mapping initialises an empty file, so creating it here is harmless.
  const int fd = open_job_activity_file(def_id, O_RDWR | O_CREAT | O_CLOEXEC, error);
  if (fd < 0)
    return -1;
  // LOCK_NB fails at once instead of waiting; EWOULDBLOCK means another holder has the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    error = err == EWOULDBLOCK ? "job " + def_id + " is already running in another process"
                               : "cannot lock " + path + ": " + std::strerror(err);
    return -1;
  }
  fd_ = fd;
  return 0;
}

void Job_Activity_Lock::release()
{
  if (fd_ >= 0) {
    ::close(fd_);  // drops the lock
    fd_ = -1;
  }
}

bool Job_Activity_Lock::held(const std::string& def_id)
{
  const std::string path = job_activity_path(def_id, false);
  if (path.empty())
    return false;
  std::string error;
  const int fd = open_job_activity_file(def_id, O_RDONLY | O_CLOEXEC, error);
  if (fd < 0)
    return false;
  // Only an exclusive holder makes the shared probe fail with EWOULDBLOCK; any other error counts
  // as not held.
  const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // drops the probe's lock when it got one
  return busy;
}
