/*
 * Writes and reads the per-VM "restored" file. mark_restored writes the job id, fsyncs the file,
 * then syncs its folder so that the mark outlasts a crash; look_up_restored_mark only tests
 * whether the file opens and tells a missing one (ENOENT) apart from any other failure.
 */
#include "backup/fusioncompute/agent/common/restored_mark.h"

#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "platform/runtime/state_file.h"
#include "platform/runtime/state_folder.h"

#include <ace/Log_Msg.h>

#include <cctype>
#include <cerrno>

#include <fcntl.h>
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
  // O_TRUNC lets a later restore replace an earlier job id rather than append to it.
  const int fd = open_state_file_at(folder, MARK, "restored mark",
                                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640, refused);
  if (fd < 0) {
    ACE_ERROR((LM_ERROR, "Failed to mark the VM %s as restored: %s.\n", vm_uuid.c_str(),
               refused.c_str()));
    return false;
  }
  // A short write counts as failure, and the file's fsync must succeed before the folder sync that
  // makes its directory entry durable.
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

Restored_Mark look_up_restored_mark(const std::string& vm_uuid, std::string& why)
{
  why.clear();
  State_Folder folder;
  std::string error;
  int fd = -1;
  // Opened without creating, so a look never makes state for a VM.
  if (folder.open({"fusioncompute", "vms", vm_uuid}, false, 0750, error))
    fd = open_state_file_at(folder, MARK, "restored mark", O_RDONLY | O_CLOEXEC, 0, error);
  if (fd >= 0) {
    ::close(fd);
    return Restored_Mark::marked;
  }
  // A VM no run has touched has no folder, and one no restore finished no mark.
  if (errno == ENOENT)
    return Restored_Mark::not_marked;
  why = error;
  // The first letter is lowered so that the reason reads inside a sentence.
  if (!why.empty())
    why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  ACE_ERROR((LM_ERROR, "Whether a restore finished the VM %s cannot be told: %s.\n",
             vm_uuid.c_str(), why.c_str()));
  return Restored_Mark::unknown;
}

} // namespace fusioncompute
