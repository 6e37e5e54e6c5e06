#include "backup/fusioncompute/agent/common/restored_mark.h"

#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "platform/runtime/state_file.h"
#include "platform/runtime/state_folder.h"

#include <ace/Log_Msg.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fusioncompute {

namespace {

const char* const MARK = "restored";

} // namespace

bool mark_restored(const std::string& vm_uuid, const std::string& job_id)
{
  State_Folder folder;
  if (!open_vm_state_folder(vm_uuid, true, folder)) {
    ACE_ERROR((LM_ERROR, "Failed to mark the VM %s as restored.\n", vm_uuid.c_str()));
    return false;
  }
  const std::string text = job_id + "\n";
  std::string refused;
  const int fd = open_state_file_at(folder, MARK, "restored mark",
                                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640, refused);
  if (fd < 0) {
    ACE_ERROR((LM_ERROR, "Failed to mark the VM %s as restored: %s.\n", vm_uuid.c_str(),
               refused.c_str()));
    return false;
  }
  bool ok =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && folder.sync();
  if (!ok)
    ACE_ERROR((LM_ERROR, "Failed to mark the VM %s as restored in %s: %m.\n", vm_uuid.c_str(),
               folder.path_of(MARK).c_str()));
  return ok;
}

bool is_marked_restored(const std::string& vm_uuid)
{
  State_Folder folder;
  struct stat st;
  return open_vm_state_folder(vm_uuid, false, folder) &&
         ::fstatat(folder.fd(), MARK, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_nlink == 1;
}

} // namespace fusioncompute
