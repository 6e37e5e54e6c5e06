#pragma once
// A VM that a restore made and finished is the user's from then on. The restore servant says so
// in the VM's own state folder ("<state>/fusioncompute/vms/<vm uuid>/restored", the job id in
// it, synced with its folder) before it answers, so that a job killed before it read the answer
// does not take the VM for one it left half made.
#include <string>

namespace fusioncompute {

// False (logged) when the mark cannot be written.
bool mark_restored(const std::string& vm_uuid, const std::string& job_id);
// Whether a restore finished the VM.
bool is_marked_restored(const std::string& vm_uuid);

} // namespace fusioncompute
