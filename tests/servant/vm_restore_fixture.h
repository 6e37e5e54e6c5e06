#pragma once
// Restores through VM_Restore against the simulator, after backups made by the backup servant:
// a backup chain with the snapshot each set was read from, VMs created the way the restore job
// creates them, restore parameters, and digests of whole disk files.
#include "vm_backup_fixture.h"

#include "backup/fusioncompute/agent/common/vm_restore_param.h"
#include "backup/fusioncompute/agent/servant/vm_restore.h"
#include "platform/host/host_settings.h"

#include <map>
#include <string>
#include <vector>

namespace servant_test {

using fusioncompute::VM_Restore;
using fusioncompute::VM_Restore_Param;

class VM_Restore_Test : public VM_Backup_Test {
protected:
  // One backed-up set and the simulator's snapshot it was read from.
  struct Point {
    std::string set_uuid;
    std::string snapshot_id;
  };
  struct Restore_Run {
    bool ok = false;
    json_spirit::Value result;
    std::string def_id;
  };

  void SetUp() override;
  void TearDown() override;

  // A full backup of VM1 in chain `res`, or a subsequent one of that type.
  Point backup(const std::string& res, Job_Definition_Subtype type);
  // full -> incremental -> cumulative -> incremental, with writes (data, zeros over data) before
  // each subsequent set.
  std::vector<Point> make_chain(const std::string& res);

  VM_Restore_Param restore_params(const std::string& res, const std::string& set_uuid,
                                  const std::string& target_uri, bool original);
  // Runs a restore (the given object, or a plain VM_Restore); the job files are made for the
  // target VM first.
  Restore_Run run_restore(VM_Restore_Param p);
  // Over the original VM, the VM is stopped for the restore (as the job stops it) and running
  // again after it.
  Restore_Run run_restore(VM_Restore& r, const std::string& def_id);
  void set_vm_status(const std::string& vm_id, const std::string& status);
  void make_restore_job_files(const VM_Restore_Param& p);

  // A VM with one disk per backed-up volume of the set, named by the volume's uuid, as the
  // restore job makes it; its URI.
  std::string create_vm(const std::string& set_uuid);
  bool vm_exists(const std::string& vm_uri);
  void delete_vm(const std::string& vm_uri);
  // Disk files of a VM by backed-up volume uuid (a created VM's disks are named by them).
  std::map<std::string, std::string> disk_files(const std::string& vm_uri);
  // Volume id ("vol1") by volume uuid, for VM1.
  std::map<std::string, std::string> vm1_volume_ids();

  // SHA-256 of every MiB of a file, in order.
  static std::vector<std::string> mib_digests(const std::string& path);
  // The digest (testbed::disk_digest) of a volume's copy in a snapshot (cached: snapshots never
  // change).
  std::string snapshot_sha(const std::string& snapshot_id, const std::string& volume_id);
  // Fills ranges of VM1's disks (live) with a non-zero pattern: in blocks the sets hold, in
  // blocks no set holds, and the very last bytes.
  void scribble_over_vm1();
  // Each disk of the VM equals its volume in the snapshot, by digest.
  void expect_vm_equals_snapshot(const std::string& vm_uri, const std::string& snapshot_id);

  std::map<std::string, std::string> sha_cache_;
};

} // namespace servant_test
