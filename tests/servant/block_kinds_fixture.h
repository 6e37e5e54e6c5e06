#pragma once
// Backups of the test world's VM, which has one disk of each kind (NFS, DSWare on the VBS fake,
// FusionOne on the one-node Ceph), with a model of every byte the test wrote: the disk at any
// point is the scenario's first 64 KiB plus the writes made until then, in order. Each test
// gets a world of its own, so the model starts from the scenario.
#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/vm_backup_param.h"
#include "backup/fusioncompute/agent/common/vm_progress_info.h"
#include "backup/fusioncompute/agent/servant/vm_backup.h"
#include "platform/client_io/block.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/world/world.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace block_kinds_test {

constexpr unsigned long long KiB = 1024;
constexpr unsigned long long MiB = 1024 * KiB;

// One write into a disk: `length` bytes made from `seed` at `offset`.
struct Write {
  unsigned long long offset;
  unsigned long long length;
  unsigned seed;
  int fill = -1;  // 0..255: every byte is this one instead
};

// Stored ranges of a disk: disk offset -> bytes.
using Ranges = std::map<unsigned long long, std::string>;

std::string bytes_of(const Write& w);

class Block_Kinds_Test : public ::testing::Test {
public:
  static constexpr const char* VM_UUID = "5c1d0e2a-0000-4000-8000-000000000001";
  static const char* const VOLUMES[3];  // NFS, DSWare, FusionOne volume ids
  // The VBS fake's block: 1 KiB, so that changed blocks lie inside the 8 KiB read unit.
  static constexpr unsigned long long VBS_BLOCK = 1024;

  void SetUp() override;
  void TearDown() override;
  // The block size of the world's VBS volumes.
  virtual unsigned long long vbs_block() const { return VBS_BLOCK; }

  std::string vm_uri() const;
  fusioncompute::VM_Backup_Param params(const std::string& resource, Job_Definition_Subtype type);
  void make_job_files(const std::string& def_id, const std::string& vm_uuid);
  fusioncompute::VM_Progress_Info progress(const std::string& def_id, const std::string& vm_uuid);
  fusioncompute::Storage_Base_Map storage_rows() const;

  // Writes into the disk and into the model.
  void write(const std::string& volume, const Write& w);
  void write_all(const std::vector<Write>& writes);
  // The model of [offset, offset + length) of the disk after its first `count` writes (all when
  // count is npos).
  std::string model(const std::string& volume, unsigned long long offset, unsigned long long length,
                    std::size_t count = std::string::npos) const;
  std::size_t writes_made(const std::string& volume) const { return writes_.count(volume) ? writes_.at(volume).size() : 0; }
  // Byte extents of the writes [from, to) of the disk, the scenario's first write counting as
  // number 0.
  Blocks written(const std::string& volume, std::size_t from, std::size_t to) const;

  struct Run {
    bool ok = false;
    json_spirit::Value result;
    std::string bset_uuid;
    std::string def_id;
    // Writes made into each disk before the backup's snapshot.
    std::map<std::string, std::size_t> writes_at_snapshot;
  };
  // Runs a VM_Backup (or a subclass, made by make) with the world's storage rows.
  template <class B = fusioncompute::VM_Backup>
  Run run(fusioncompute::VM_Backup_Param p)
  {
    Run r;
    r.def_id = p.def_id_;
    make_job_files(p.def_id_, VM_UUID);
    for (const char* v : VOLUMES)
      r.writes_at_snapshot[v] = writes_made(v);
    B b(std::move(p));
    b.storage_map(storage_rows());
    r.bset_uuid = b.bset_uuid_string();
    r.ok = b.backup(r.result);
    return r;
  }

  std::vector<FusionCompute_Backup_Set> sets_of(const std::string& vm_uuid);
  FusionCompute_Backup_Set set_of(const Run& r);
  // Every range the set's images hold for the volume (by volume id).
  Ranges stored(const FusionCompute_Backup_Set& set, const std::string& volume);
  // The set holds, for every disk, the bytes of the disk at its snapshot (the model after the
  // writes made before it) over every range it stores; it stores every range written since
  // must_base (writes counted per volume), and nothing outside the 4 MiB blocks written since
  // may_base.
  void expect_set(const FusionCompute_Backup_Set& set, const Run& r,
                  const std::map<std::string, std::size_t>& must_base,
                  const std::map<std::string, std::size_t>& may_base);

  std::string log_text() const;

  std::unique_ptr<testbed::World> world_;
  testbed::Log_Capture log_;
  std::string pool_dir_;
  std::string host_id_ = "a1b2c3d4-0000-4000-8000-0000000000b1";
  std::map<std::string, std::vector<Write>> writes_;
  // Across the program's tests: the catalog and the pool outlive each test, and a run of a
  // definition id must never meet an earlier run's pieces in its folder.
  static int next_id_;
};

} // namespace block_kinds_test
