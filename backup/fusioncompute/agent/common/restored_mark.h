#pragma once
// A VM that a restore made and finished is the user's from then on. The restore servant says so
// in the VM's own state folder ("<state>/fusioncompute/vms/<vm uuid>/restored", the job id in
// it, synced with its folder) before it answers, so that a job killed before it read the answer
// does not take the VM for one it left half made.
#include <string>

namespace fusioncompute {

// False (logged) when the mark cannot be written.
bool mark_restored(const std::string& vm_uuid, const std::string& job_id);

enum class Restored_Mark {
  marked,      // a restore finished the VM
  not_marked,  // the mark, or the VM's state folder, does not exist (ENOENT)
  unknown,     // the look failed otherwise (a link or a file where a folder is, EMFILE, EIO ...)
};
// Whether a restore finished the VM. Only a mark that does not exist reads as "not marked": a
// look that fails proves nothing, so its caller keeps the VM. `why` (logged) says why it failed.
Restored_Mark look_up_restored_mark(const std::string& vm_uuid, std::string& why);

} // namespace fusioncompute
