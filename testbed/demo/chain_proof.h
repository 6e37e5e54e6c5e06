#pragma once
// What the main job and the randomized chain test share: backup parameters of a VM of the test
// world, the job files a backup servant expects, and the proof of a restore point by replaying
// its chain from the chunk images and hashing the disk it gives back.
#include "backup/fusioncompute/agent/common/vm_backup_param.h"
#include "backup/fusioncompute/agent/common/vm_restore_param.h"
#include "backup/fusioncompute/fusioncompute_storage_base.h"
#include "testbed/world/world.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace demo {

constexpr const char* CHAIN_RESOURCE = "demo-resource";
constexpr const char* CHAIN_POOL_UUID = "demo-pool";

// A backup of VM vm_id of the world's site into pool_dir, chained by CHAIN_RESOURCE: one run of
// the definition def_id, with a run (activity) id of its own.
fusioncompute::VM_Backup_Param backup_params(const testbed::World& world, const std::string& pool_dir,
                                             const std::string& vm_id, const std::string& vm_name,
                                             Job_Definition_Subtype subtype, const std::string& def_id,
                                             int workers_per_disk);

// The storage rows the world's backup-server fake serves, as the servant's front door hands them
// to the VM job (FusionOne disks need them).
fusioncompute::Storage_Base_Map storage_rows(const testbed::World& world);

// The job activity (running) and the zeroed progress file of (def_id, vm_uuid).
bool make_job_files(const std::string& def_id, const std::string& vm_uuid, std::string& error);

// SHA-256 of the whole disk as the source storage holds it, through the simulator.
bool source_sha(const testbed::World& world, const std::string& volume, std::string& sha,
                std::string& error);

// What a replay proves the disk it gives back by: the SHA-256 of the whole disk (the main job's
// table), or testbed::disk_digest, which hashes only the blocks that hold data (the tests).
enum class Proof { sha256, digest };

struct Replayed_Disk {
  std::string sha;             // of the whole disk the chain gives back (Proof::sha256)
  std::string digest;          // its testbed::disk_digest (Proof::digest)
  std::uint64_t backed_up = 0; // bytes the point's own set holds for the disk
  std::uint64_t stored = 0;    // bytes of its chunk images
  std::size_t chain_sets = 0;  // sets replayed: 1 when the point starts its own chain
  std::vector<std::string> chain;  // their uuids, oldest first
};

// Replays the catalog's "restore2" chain of set_uuid for one volume into scratch_file (sparse,
// disk_size bytes, removed afterwards) and hashes it as `proof` says.
bool replay_disk(const std::string& pool_dir, const std::string& vm_uuid, const std::string& set_uuid,
                 const std::string& volume_uuid, std::uint64_t disk_size, const std::string& scratch_file,
                 Replayed_Disk& out, std::string& error, Proof proof = Proof::sha256);

// A new VM for the restore of set_uuid of VM vm_uuid, made the way the restore job makes one: one
// disk per backed-up volume on its datastore, named by the volume's uuid.
bool create_target_vm(const testbed::World& world, const std::string& vm_uuid, const std::string& set_uuid,
                      const std::string& name, std::string& vm_uri, std::string& error);

// The disks of the restore target by backed-up volume uuid -> volume id: a created VM's by name,
// the original's by uuid; and the target's uuid.
bool target_volumes(const testbed::World& world, const std::string& vm_uri,
                    const std::vector<std::string>& backed_up_uuids, bool original, std::string& target_uuid,
                    std::map<std::string, std::string>& volumes, std::string& error);

// A restore of set_uuid of VM (vm_id, vm_name, vm_uuid) into target_uri.
fusioncompute::VM_Restore_Param restore_params(const testbed::World& world, const std::string& pool_dir,
                                               const std::string& vm_id, const std::string& vm_name,
                                               const std::string& vm_uuid, const std::string& set_uuid,
                                               const std::string& target_uri, bool original,
                                               const std::string& def_id);

} // namespace demo
