#pragma once
// Restore jobs against the test world after one backup of vm-alpha and vm-beta (not vm-gamma)
// under the job source "res-r", made once per suite: the sets, digests of the backed-up and the
// restored disks, and the restore source's entries.
#include "job_world.h"

#include "backup/backup_set/common/fusioncompute_backup_set.h"

#include <map>
#include <string>
#include <vector>

namespace jobs_test {

// The part of a URN after its last ':'.
std::string last_segment(const std::string& s);
// A string member of an object, "" when it is missing or v is no object.
std::string text(const json_spirit::Value& v, const char* key);

class Restore_Job_Test : public Job_World_Test {
protected:
  void SetUp() override;

  // The backed-up set of a VM under "res-r" (read from the catalog), by VM uuid.
  static bool load_set(const std::string& vm_uuid, const std::string& resource,
                       FusionCompute_Backup_Set& set);
  // The digest of each backed-up disk of a set as its snapshot held it, by volume id.
  std::map<std::string, std::string> snapshot_hashes(const FusionCompute_Backup_Set& set);
  std::map<std::string, std::string> snapshot_hashes(const std::string& vm_uuid)
  {
    return snapshot_hashes(sets_.at(vm_uuid));
  }
  // The VM of the simulator with that name (created VMs included), or an empty object.
  json_spirit::Object vm_named(const std::string& name);
  // How many VMs of the simulator have that name.
  std::size_t vms_named(const std::string& name);
  // The digest of each disk of a simulator VM, in the order of its volumes.
  std::vector<std::string> disk_hashes(const json_spirit::Object& vm);

  std::string restore_source(const std::string& entries, const std::string& id = "res-r");
  std::string entry(const char* name, const char* id, const char* uuid, const std::string& target_name,
                    const std::string& target_uri, const std::string& extra = "");

  static std::map<std::string, FusionCompute_Backup_Set> sets_;
};

} // namespace jobs_test
