#include "backup/fusioncompute/agent/common/vm_lock.h"

#include "backup/qorv/countdown_timer.h"
#include "platform/runtime/path_conf.h"
#include "platform/runtime/state_file.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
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
  const std::size_t eol = s.find('\n');
  return eol == std::string::npos ? s : s.substr(0, eol);
}

} // namespace

std::string vm_state_folder(const std::string& vm_uuid, bool create)
{
  const Path_Conf conf(vms_prefix, vm_uuid.c_str(), create, 0750);
  if (!conf.valid()) {
    ACE_ERROR((LM_ERROR, "The VM uuid '%s' is not a plain name; it cannot name a state folder.\n",
               vm_uuid.c_str()));
    return std::string();
  }
  if (conf.mkdir_error() != 0) {
    ACE_ERROR((LM_ERROR, "Failed to make the state folder %s: %s.\n", conf.str(),
               std::strerror(conf.mkdir_error())));
    return std::string();
  }
  return conf.str();
}

bool VM_Lock::acquire(const std::string& vm_uuid, const std::string& job_id, time_t timeout,
                      const std::function<bool()>& cancelled)
{
  release();
  busy_with_.clear();
  const std::string folder = vm_state_folder(vm_uuid, true);
  if (folder.empty())
    return false;
  const std::string path = folder + "/lock";
  std::string error;
  const int fd = open_state_file(path, "lock file", O_RDWR | O_CREAT | O_CLOEXEC, 0640, error);
  if (fd < 0) {
    ACE_ERROR((LM_ERROR, "VM %s cannot be locked: %s.\n", vm_uuid.c_str(), error.c_str()));
    return false;
  }
  bool logged = false;
  Countdown_Timer timer = countdown(timeout, MAX_PAUSE, cancelled);
  for (int round : timer) {
    (void)round;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      const std::string line = job_id + "\n";
      if (::ftruncate(fd, 0) != 0 ||
          ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
        ACE_DEBUG((LM_WARNING, "Failed to write the job into the lock file %s: %m.\n",
                   path.c_str()));
      fd_ = fd;
      if (logged)
        ACE_DEBUG((LM_INFO, "VM %s is free again; job %s goes on.\n", vm_uuid.c_str(),
                   job_id.c_str()));
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ACE_ERROR((LM_ERROR, "Failed to lock %s: %m.\n", path.c_str()));
      ::close(fd);
      return false;
    }
    busy_with_ = read_holder(fd);
    if (!logged) {
      ACE_DEBUG((LM_INFO, "VM %s is busy with job %s; waiting up to %d seconds.\n",
                 vm_uuid.c_str(), busy_with_.c_str(), static_cast<int>(timeout)));
      logged = true;
    }
    if (cancelled && cancelled())
      break;
  }
  ::close(fd);
  ACE_ERROR((LM_ERROR, "VM %s cannot be backed up or restored now: VM is busy with job %s.\n",
             vm_uuid.c_str(), busy_with_.c_str()));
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
