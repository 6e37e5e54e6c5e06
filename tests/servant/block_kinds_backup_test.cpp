// Backups of a VM with one disk of each kind (NFS, DSWare through the VBS tool, FusionOne as an
// RBD image): every set holds the bytes of the disks at its own snapshot over every range it
// stores, every range written since its base, and little else.
#include "block_kinds_fixture.h"

#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "backup/fusioncompute/agent/servant/fusionone_disk_backup.h"
#include "backup/fusioncompute/agent/servant/servant_catalog.h"
#include "testbed/fixtures/scratch_root.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <set>

namespace block_kinds_test {
namespace {

using fusioncompute::VM_Backup;
using fusioncompute::VM_Backup_Param;

// Writes into every disk. Some lie 4 KiB apart inside one 8 KiB unit of the device reads
// (DSWare's changed blocks are 1 KiB here, so its extents have gaps within a read unit); others
// cross 1 KiB, 2 MiB and 4 MiB borders.
const std::vector<Write> full_writes = {
  {3 * MiB + 5, 100, 1}, {3 * MiB + 4096, 100, 2}, {3 * MiB + 6000, 10, 3}, {9 * MiB - 1, 2 * MiB + 2, 4},
  {40 * MiB + 7, 3000, 5}};
const std::vector<Write> inc1_writes = {{1 * MiB + 7, 10, 11}, {9 * MiB + 4 * KiB, 1, 12}, {64 * MiB, 8 * KiB, 13}};
const std::vector<Write> cum_writes = {{3 * MiB + 2000, 50, 21}};
const std::vector<Write> inc2_writes = {{100 * MiB + 1, 5000, 31}, {3 * MiB + 4096 + 50, 10, 32}};
const std::vector<Write> inc3_writes = {{300 * MiB + 3, 700, 41}, {9 * MiB + 100, 20, 42}};

std::map<std::string, std::size_t> counts(const Block_Kinds_Test::Run& r) { return r.writes_at_snapshot; }

// A full backup deletes its snapshot, so with DSWare and FusionOne disks (which need the last
// snapshot) the incremental after it runs as a full and starts a chain; the cumulative set keeps
// that snapshot as the chain's reference and is never a base itself (its own snapshot is gone),
// so the incremental after it holds what changed since the chain's first set; one after an
// incremental holds exactly what changed since it.
TEST_F(Block_Kinds_Test, full_incremental_cumulative_incremental_hold_each_snapshots_changes)
{
  const std::string res = "res-chain";
  write_all(full_writes);
  const Run full = run(params(res, JOB_DEFINITION_SUBTYPE_FULL));
  ASSERT_TRUE(full.ok) << log_text();
  const FusionCompute_Backup_Set full_set = set_of(full);
  expect_set(full_set, full, {}, {});

  write_all(inc1_writes);
  log_.clear();
  const Run inc1 = run(params(res, JOB_DEFINITION_SUBTYPE_INCREMENTAL));
  ASSERT_TRUE(inc1.ok) << log_text();
  EXPECT_NE(log_text().find("Rollback the job to do a full backup"), std::string::npos) << log_text();
  EXPECT_EQ(set_of(inc1).incarnation, inc1.bset_uuid);
  expect_set(set_of(inc1), inc1, {}, {});

  write_all(cum_writes);
  const Run cum = run(params(res, JOB_DEFINITION_SUBTYPE_CUMULATIVE));
  ASSERT_TRUE(cum.ok) << log_text();
  expect_set(set_of(cum), cum, counts(inc1), counts(inc1));

  write_all(inc2_writes);
  const Run inc2 = run(params(res, JOB_DEFINITION_SUBTYPE_INCREMENTAL));
  ASSERT_TRUE(inc2.ok) << log_text();
  expect_set(set_of(inc2), inc2, counts(inc1), counts(inc1));

  write_all(inc3_writes);
  const Run inc3 = run(params(res, JOB_DEFINITION_SUBTYPE_INCREMENTAL));
  ASSERT_TRUE(inc3.ok) << log_text();
  expect_set(set_of(inc3), inc3, counts(inc2), counts(inc2));

  for (const Run* r : {&cum, &inc2, &inc3})
    EXPECT_EQ(set_of(*r).incarnation, inc1.bset_uuid) << "not in the chain";
  // The record of each kind: the block size its changed blocks came in.
  for (const FusionCompute_Backup_Set::Volume& v : full_set.volumes) {
    if (v.storage_type == "DSWARE")
      EXPECT_EQ(v.block_size, VBS_BLOCK);
    else
      EXPECT_EQ(v.block_size, 2 * MiB) << v.storage_type;
  }
}

// The VM writes on after its snapshot, before the disks are read: the set holds the snapshot.
class Writing_VM_Backup : public VM_Backup {
public:
  using VM_Backup::VM_Backup;
  static std::vector<Write> after_snapshot;
  static std::function<void(const std::string&, const Write&)> writer;
  bool create_snapshots(time_t timeout) override
  {
    if (!VM_Backup::create_snapshots(timeout))
      return false;
    for (const char* v : {testbed::World::NFS_VOLUME, testbed::World::DSWARE_VOLUME,
                          testbed::World::FUSIONONE_VOLUME})
      for (const Write& w : after_snapshot)
        writer(v, w);
    return true;
  }
};
std::vector<Write> Writing_VM_Backup::after_snapshot;
std::function<void(const std::string&, const Write&)> Writing_VM_Backup::writer;

TEST_F(Block_Kinds_Test, writes_after_the_snapshot_do_not_reach_the_backup)
{
  write_all(full_writes);
  // After the snapshot: over a range the set stores, and where nothing was written before.
  Writing_VM_Backup::after_snapshot = {{3 * MiB, 200, 61}, {200 * MiB, 64 * KiB, 62}};
  Writing_VM_Backup::writer = [this](const std::string& v, const Write& w) { write(v, w); };
  const Run full = run<Writing_VM_Backup>(params("res-live", JOB_DEFINITION_SUBTYPE_FULL));
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(writes_made(VOLUMES[2]), full.writes_at_snapshot.at(VOLUMES[2]) + 2);
  ASSERT_TRUE(full.ok) << log_text();
  // run() counted the writes before the backup began, so the model is the disk at the snapshot.
  const FusionCompute_Backup_Set set = set_of(full);
  expect_set(set, full, {}, {});
  for (const char* v : VOLUMES) {
    SCOPED_TRACE(v);
    for (const auto& g : stored(set, v))
      EXPECT_FALSE(g.first < 200 * MiB + 64 * KiB && 200 * MiB < g.first + g.second.size())
        << "a range written after the snapshot was backed up";
  }
}

// DSWare's extents in 1 KiB blocks, 4 KiB apart: each lies in the same 8 KiB read unit as the
// one before it, and must still get its own bytes, not what follows the previous extent.
TEST_F(Block_Kinds_Test, dsware_extents_with_gaps_inside_a_read_unit_store_their_own_bytes)
{
  const std::string v = testbed::World::DSWARE_VOLUME;
  for (const Write& w : std::vector<Write>{{5 * MiB, 100, 51}, {5 * MiB + 2 * KiB, 10, 52},
                                           {5 * MiB + 4 * KiB + 1, 500, 53}, {5 * MiB + 7 * KiB, 1024, 54}})
    write(v, w);
  const Run full = run(params("res-gaps", JOB_DEFINITION_SUBTYPE_FULL));
  ASSERT_TRUE(full.ok) << log_text();
  const Ranges got = stored(set_of(full), v);
  // Exactly the 1 KiB blocks written, each with the disk's bytes.
  std::map<unsigned long long, unsigned long long> want = {
    {0, 64 * KiB}, {5 * MiB, 1 * KiB}, {5 * MiB + 2 * KiB, 1 * KiB}, {5 * MiB + 4 * KiB, 1 * KiB},
    {5 * MiB + 7 * KiB, 1 * KiB}};
  std::map<unsigned long long, unsigned long long> have;
  for (const auto& g : got) {
    have[g.first] = g.second.size();
    EXPECT_TRUE(g.second == model(v, g.first, g.second.size())) << "bytes at " << g.first;
  }
  EXPECT_EQ(have, want);
}

// Storage rows and VRM answers are outside input: a Ceph user, configuration path or image URL
// that is not plainly one is refused before Ceph sees it.
TEST(Ceph_Input, users_configuration_paths_and_image_urls_are_checked)
{
  const std::string conf = testbed::Scratch_Root_Environment::dir() + "/ceph-input.conf";
  std::ofstream(conf) << "[global]\n";
  struct Row {
    const char* user;
    std::string path;
    bool ok;
  };
  const std::vector<Row> rows = {
    {"admin", conf, true},
    {"backup.agent-1", conf, true},
    {"", conf, false},
    {"admin; rm -rf /", conf, false},
    {"-admin", conf, false},
    {"admin", "", false},
    {"admin", "ceph.conf", false},
    {"admin", conf + ",/tmp/other.conf", false},
    {"admin", conf + " /tmp/x", false},
    {"admin", testbed::Scratch_Root_Environment::dir() + "/../" + conf.substr(conf.rfind('/') + 1), false},
    {"admin", testbed::Scratch_Root_Environment::dir(), false},
    {"admin", conf + ".missing", false},
  };
  for (const Row& r : rows) {
    std::string why;
    EXPECT_EQ(fusioncompute::check_ceph_storage(r.user, r.path, why), r.ok)
      << "'" << r.user << "' '" << r.path << "': " << why;
  }
  struct Url {
    const char* volume_url;
    const char* snapshot;
    const char* want;
  };
  const std::vector<Url> urls = {
    {"rbd/volume-1", "snap-1", "ceph://rbd/volume-1@snap-1"},
    {"rbd/ns/volume-1", "", "ceph://rbd/ns/volume-1"},
    {"rbd/volume-1@other", "snap-1", ""},
    {"rbd/../volume-1", "snap-1", ""},
    {"rbd/volume 1", "snap-1", ""},
    {"rbd/volume-1", "snap;1", ""},
    {"volume-1", "snap-1", ""},
    {"rbd/a/b/c", "", ""},
    {"", "", ""},
  };
  for (const Url& u : urls)
    EXPECT_EQ(fusioncompute::rbd_image_url(u.volume_url, u.snapshot), u.want) << u.volume_url;
}

TEST_F(Block_Kinds_Test, a_storage_row_with_an_unsafe_ceph_user_fails_the_disk)
{
  VM_Backup_Param p = params("res-bad-row", JOB_DEFINITION_SUBTYPE_FULL);
  make_job_files(p.def_id_, VM_UUID);
  VM_Backup b(std::move(p));
  fusioncompute::Storage_Base_Map rows = storage_rows();
  ASSERT_EQ(rows.size(), 1u);
  rows.begin()->second.username = "admin --keyring=/etc/shadow";
  b.storage_map(std::move(rows));
  json_spirit::Value result;
  EXPECT_FALSE(b.backup(result));
  EXPECT_NE(log_text().find("Refused the Ceph storage"), std::string::npos) << log_text();
}

} // namespace
} // namespace block_kinds_test

namespace block_kinds_test {
namespace {

// The simulator's snapshots of the world's VM: id -> (type, name).
std::map<std::string, std::pair<std::string, std::string>> snapshots_of(const testbed::World& w)
{
  std::map<std::string, std::pair<std::string, std::string>> out;
  json_spirit::Value state;
  if (!w.vrm().control("GET", "state", nullptr, &state) ||
      state.type() != json_spirit::obj_type)
    return out;
  const json_spirit::Array* snaps = json_spirit::object_get_array(state.get_obj(), "snapshots");
  if (snaps == nullptr)
    return out;
  for (const json_spirit::Value& s : *snaps) {
    const json_spirit::Object& o = s.get_obj();
    out[*json_spirit::object_get_str(o, "id")] = {*json_spirit::object_get_str(o, "type"),
                                                 *json_spirit::object_get_str(o, "name")};
  }
  return out;
}

std::set<std::string> backup_snapshots(const testbed::World& w)
{
  std::set<std::string> ids;
  for (const auto& s : snapshots_of(w))
    if (s.second.first == fusioncompute::Snapshot_Manager::DEFAULT_SNAPSHOT_TYPE)
      ids.insert(s.first);
  return ids;
}

} // namespace

// Chains restart on a VM with DSWare and FusionOne disks: after every committed backup only the
// snapshot the next backup can start from stays; a user's snapshot and a restore's safety
// snapshot (type "normal", our own name form) are never touched. A deletion VRM refuses is tried
// again by the next backup.
TEST_F(Block_Kinds_Test, chain_restarts_leave_only_the_snapshot_a_next_backup_can_use)
{
  const std::string res = "res-sweep";
  fusioncompute::FusionCompute_VCenter vc;
  ASSERT_TRUE(fusioncompute::login_vcenter(params(res, JOB_DEFINITION_SUBTYPE_FULL).vrm_info_, vc));
  std::set<std::string> others;
  for (const char* type : {"normal", "user"}) {
    fusioncompute::FusionCompute_VM vm;
    ASSERT_TRUE(vc.get_vm(vm_uri(), vm));
    fusioncompute::Snapshot_Manager mgr(vc.vrm(), nullptr);
    ASSERT_TRUE(mgr.create(vm, 60, type)) << log_text();
  }
  for (const auto& s : snapshots_of(*world_))
    others.insert(s.first);
  ASSERT_EQ(others.size(), 2u);

  struct Step {
    Job_Definition_Subtype type;
    std::size_t backup_snapshots;  // left once the backup has ended
    bool refuse_deletion;          // VRM refuses to delete the snapshots left so far
  } steps[] = {
    {JOB_DEFINITION_SUBTYPE_FULL, 0, false},
    {JOB_DEFINITION_SUBTYPE_INCREMENTAL, 1, false},  // runs as full, keeps its snapshot
    {JOB_DEFINITION_SUBTYPE_FULL, 1, true},          // the kept one is nobody's base: refused
    {JOB_DEFINITION_SUBTYPE_INCREMENTAL, 1, false},  // swept now; its own stays
    {JOB_DEFINITION_SUBTYPE_CUMULATIVE, 1, false},
    {JOB_DEFINITION_SUBTYPE_INCREMENTAL, 1, false},
  };
  unsigned seed = 500;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string("step ") + std::to_string(&step - steps) + " " +
                 job_def_subtype_to_string(step.type));
    write_all({{5 * MiB + seed, 64, seed}});
    ++seed;
    const std::set<std::string> before = backup_snapshots(*world_);
    if (step.refuse_deletion)
      for (const std::string& id : before)
        ASSERT_TRUE(world_->vrm().add_fault(
          R"({"action": "error", "method": "DELETE", "path": "/snapshots/)" + id +
          R"($", "count": 0, "http_status": 500, "error_code": "10000001"})"));
    log_.clear();
    VM_Backup_Param p = params(res, step.type);
    if (step.refuse_deletion)
      p.retry_.max_waiting_timeout = 3;  // the refused deletion gives up soon
    const Run r = run(std::move(p));
    ASSERT_TRUE(r.ok) << log_text();
    const std::set<std::string> after = backup_snapshots(*world_);
    EXPECT_EQ(after.size(), step.backup_snapshots) << log_text();
    if (step.refuse_deletion) {
      EXPECT_EQ(after, before);
      EXPECT_NE(log_text().find("the next backup tries again"), std::string::npos) << log_text();
      ASSERT_TRUE(world_->vrm().control("DELETE", "faults"));
    }
    for (const std::string& id : others)
      EXPECT_EQ(snapshots_of(*world_).count(id), 1u) << "snapshot " << id << " was deleted";
  }
}

} // namespace block_kinds_test
