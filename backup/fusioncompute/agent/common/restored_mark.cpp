#include "backup/fusioncompute/agent/common/restored_mark.h"

#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "platform/runtime/state_file.h"

#include <ace/Log_Msg.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fusioncompute {

namespace {

const char* const MARK = "/restored";

bool sync_path(const std::string& path, int flags)
{
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

} // namespace

bool mark_restored(const std::string& vm_uuid, const std::string& job_id)
{
  const std::string folder = vm_state_folder(vm_uuid, true);
  if (folder.empty())
    return false;
  const std::string path = folder + MARK;
  const std::string text = job_id + "\n";
  std::string refused;
  const int fd = open_state_file(path, "restored mark", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                 0640, refused);
  if (fd < 0) {
    ACE_ERROR((LM_ERROR, "Failed to mark the VM %s as restored: %s.\n", vm_uuid.c_str(),
               refused.c_str()));
    return false;
  }
  bool ok =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && sync_path(folder, O_RDONLY | O_DIRECTORY);
  if (!ok)
    ACE_ERROR((LM_ERROR, "Failed to mark the VM %s as restored in %s: %m.\n", vm_uuid.c_str(),
               path.c_str()));
  return ok;
}

bool is_marked_restored(const std::string& vm_uuid)
{
  const std::string folder = vm_state_folder(vm_uuid, false);
  struct stat st;
  return !folder.empty() && ::lstat((folder + MARK).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_nlink == 1;
}

} // namespace fusioncompute
