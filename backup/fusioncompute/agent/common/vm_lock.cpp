/*
 * Keeps one backup or restore per VM at a time through an exclusive flock on a file named "lock"
 * in the VM's state folder, and lets others see who holds it. acquire and try_acquire both run
 * acquire_i, which opens or makes the folder and the file and retries a non-blocking flock on each
 * countdown round. On success it writes the job id as the file's first line and keeps the
 * descriptor in fd_; release closes it, which drops the lock. holder and flock_holder only look:
 * they match the file's device and inode against /proc/locks and read the job id written there.
 */
#include "backup/fusioncompute/agent/common/vm_lock.h"

#include "backup/qorv/countdown_timer.h"
#include "platform/runtime/path_conf.h"
#include "platform/runtime/state_file.h"
#include "platform/runtime/state_folder.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fusioncompute {

namespace {

const char* const vms_prefix = "/var/opt/varnel/orbane3/$COMPONENT/fusioncompute/vms";

enum { MAX_PAUSE = 5 };  // seconds between two looks at a busy VM

// The holder's job id as it wrote it (first line, at most 256 bytes).
std::string read_holder(int fd)
{
  char buf[257] = {};
  const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  if (n <= 0)
    return std::string();
  std::string s(buf, static_cast<std::size_t>(n));
  // Only the first line counts: acquire_i writes "job42\n", which reads back as "job42"; text with
  // no newline is returned whole.
  const std::size_t eol = s.find('\n');
  return eol == std::string::npos ? s : s.substr(0, eol);
}

} // namespace

pid_t flock_holder(int fd)
{
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0)
    return 0;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; waiters carry "->".
    std::istringstream in(line);
    std::string n, kind, mode, access, id;
    long pid = 0;
    // A waiter's line reads "<n>: -> FLOCK ...", so kind becomes "->" and the line is skipped, as
    // are POSIX locks and lines that do not give six fields.
    if (!(in >> n >> kind >> mode >> access >> pid >> id) || kind != "FLOCK")
      continue;
    unsigned int maj = 0, min = 0;
    unsigned long long ino = 0;
    // The id field has major and minor in hex and the inode in decimal, so "08:02:1234" is major
    // 8, minor 2, inode 1234; the first line matching this file's st_dev and st_ino gives the
    // holder.
    if (std::sscanf(id.c_str(), "%x:%x:%llu", &maj, &min, &ino) == 3 && maj == major(st.st_dev) &&
        min == minor(st.st_dev) && ino == static_cast<unsigned long long>(st.st_ino))
      return static_cast<pid_t>(pid);
  }
  return 0;
}

std::string VM_Lock::holder(const std::string& vm_uuid, pid_t* pid)
{
  if (pid != nullptr)
    *pid = 0;
  State_Folder folder;
  if (!open_vm_state_folder(vm_uuid, false, folder))
    return std::string();
  std::string error;
  const int fd = open_state_file_at(folder, "lock", "lock file", O_RDONLY | O_CLOEXEC, 0, error);
  if (fd < 0)
    return std::string();
  const pid_t locker = flock_holder(fd);
  // The file is read only while someone holds the lock, because release leaves the last job id in
  // the file and it would otherwise be named as a holder.
  const std::string job = locker != 0 ? read_holder(fd) : std::string();
  ::close(fd);
  if (pid != nullptr)
    *pid = locker;
  return job;
}

bool open_vm_state_folder(const std::string& vm_uuid, bool create, State_Folder& folder)
{
  if (!is_safe_path_name(vm_uuid)) {
    ACE_ERROR((LM_ERROR, "The VM uuid '%s' is not a plain name; it cannot name a state folder.\n",
               vm_uuid.c_str()));
    return false;
  }
  std::string error;
  if (!folder.open({"fusioncompute", "vms", vm_uuid}, create, 0750, error)) {
    // A VM that no run has touched yet has no folder: nothing to say.
    const int err = errno;
    if (create || err != ENOENT)
      ACE_ERROR((LM_ERROR, "%s.\n", error.c_str()));
    // errno is restored after logging, which may change it, so the caller can still tell ENOENT
    // from other failures.
    errno = err;
    return false;
  }
  return true;
}

std::string vm_state_folder(const std::string& vm_uuid, bool create)
{
  // Without create, Path_Conf only composes the path and nothing on disk is made or checked.
  if (!create) {
    const Path_Conf conf(vms_prefix, vm_uuid.c_str(), false, 0750);
    return conf.valid() ? std::string(conf.str()) : std::string();
  }
  State_Folder folder;
  return open_vm_state_folder(vm_uuid, true, folder) ? folder.path() : std::string();
}

bool VM_Lock::acquire(const std::string& vm_uuid, const std::string& job_id, time_t timeout,
                      const std::function<bool()>& cancelled, const std::string& vm_name)
{
  return acquire_i(vm_uuid, vm_name, job_id, timeout, cancelled, true);
}

bool VM_Lock::try_acquire(const std::string& vm_uuid, const std::string& job_id,
                          const std::string& vm_name)
{
  // A timeout of 0 and wait false make acquire_i stop after its first try.
  return acquire_i(vm_uuid, vm_name, job_id, 0, {}, false);
}

bool VM_Lock::acquire_i(const std::string& vm_uuid, const std::string& vm_name,
                        const std::string& job_id, time_t timeout,
                        const std::function<bool()>& cancelled, bool wait)
{
  // Drops any lock this object held and clears the last failure's outcome, so one VM_Lock can
  // serve one acquire after another.
  release();
  busy_with_.clear();
  canceled_ = false;
  const std::string label = vm_name.empty() ? vm_uuid : vm_name + "(" + vm_uuid + ")";
  State_Folder folder;
  if (!open_vm_state_folder(vm_uuid, true, folder))
    return false;
  const std::string path = folder.path_of("lock");
  std::string error;
  const int fd =
      open_state_file_at(folder, "lock", "lock file", O_RDWR | O_CREAT | O_CLOEXEC, 0640, error);
  if (fd < 0) {
    ACE_ERROR((LM_ERROR, "VM %s cannot be locked: %s.\n", label.c_str(), error.c_str()));
    return false;
  }
  bool logged = false;
  Countdown_Timer timer = countdown(timeout, MAX_PAUSE, cancelled);
  for (int round : timer) {
    (void)round;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Truncating first keeps a shorter job id from leaving the tail of a longer earlier one; a
      // failed write only logs, since the lock is held anyway.
      const std::string line = job_id + "\n";
      if (::ftruncate(fd, 0) != 0 ||
          ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
        ACE_DEBUG((LM_WARNING, "Failed to write the job into the lock file %s: %m.\n",
                   path.c_str()));
      fd_ = fd;
      if (logged)
        ACE_DEBUG((LM_INFO, "VM %s is free again; job %s goes on.\n", label.c_str(),
                   job_id.c_str()));
      return true;
    }
    // EWOULDBLOCK means another open file holds the lock; EINTR counts as busy and is tried again
    // next round; any other error ends the attempt.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ACE_ERROR((LM_ERROR, "Failed to lock %s: %m.\n", path.c_str()));
      ::close(fd);
      return false;
    }
    busy_with_ = read_holder(fd);
    if (!wait)
      break;
    if (!logged) {
      ACE_DEBUG((LM_INFO, "VM %s is busy with job %s; waiting up to %d seconds.\n",
                 label.c_str(), busy_with_.c_str(), static_cast<int>(timeout)));
      logged = true;
    }
    if (cancelled && cancelled())
      break;
  }
  ::close(fd);
  // A job that is stopped meanwhile gives up waiting: that is its cancel, not a busy VM.
  if (wait && cancelled && cancelled()) {
    // Set only when waiting ended through cancel, so canceled() stays false after a timeout or a
    // busy try_acquire.
    canceled_ = true;
    ACE_DEBUG((LM_INFO, "Stopped waiting for VM %s, which job %s holds: the job is canceled.\n",
               label.c_str(), busy_with_.c_str()));
    return false;
  }
  // A caller that does not wait takes another way when the VM is busy: no failure yet.
  ACE_ERROR((wait ? LM_ERROR : LM_DEBUG,
             "VM %s cannot be backed up or restored now: VM is busy with job %s.\n",
             label.c_str(), busy_with_.c_str()));
  return false;
}

void VM_Lock::release()
{
  if (fd_ < 0)
    return;
  // The job id stays in the file: a waiter that reads it while the lock changes hands names
  // the job it last saw, which is harmless; closing drops the lock.
  ::close(fd_);
  fd_ = -1;
}

} // namespace fusioncompute
