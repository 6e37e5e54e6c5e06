#pragma once
// What the servant test fixtures share: the job files a backup servant expects, and reading back
// what a backup left (the catalog's sets, the ranges a chunk image stores).
#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/vm_progress_info.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace servant_test {

// The job activity (running) and the progress file of (def_id, vm uuid), as the job would create
// them.
void make_job_files(const std::string& def_id, const std::string& vm_uuid);
fusioncompute::VM_Progress_Info progress(const std::string& def_id, const std::string& vm_uuid);

// Every set of the VM the catalog holds, oldest first, whatever its job source.
std::vector<FusionCompute_Backup_Set> sets_of(const std::string& vm_uuid);

// Reads every stored range of the chunk image at path_in_pool below pool_dir, in pieces of at most
// `unit` bytes that do not cross a multiple of it; false (with error) when the image cannot be
// read or `got` refuses a piece.
bool read_image_ranges(const std::string& pool_dir, const std::string& path_in_pool, std::uint64_t unit,
                       const std::function<bool(const char*, std::uint64_t, std::int64_t)>& got,
                       std::string& error);

} // namespace servant_test
