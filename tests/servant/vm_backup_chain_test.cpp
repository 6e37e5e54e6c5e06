// Backup chains through VM_Backup: full, incremental and cumulative sets hold exactly the blocks
// changed since their base, the catalog answers the right chain for a restore, and a backup
// without a usable base falls back to a full one in a new chain.
#include "vm_backup_fixture.h"

#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "platform/catalog/catalog_operator.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

namespace servant_test {
namespace {

using Blocks_By_Volume = std::map<std::string, std::set<unsigned long long>>;

class VM_Backup_Chain_Test : public VM_Backup_Test {
protected:
  VM_Backup_Param chain_params(const std::string& resource, Job_Definition_Subtype type)
  {
    VM_Backup_Param p = params(VM1, false);
    p.resource_uuid_ = resource;
    p.backup_type_ = type;
    return p;
  }

  FusionCompute_Backup_Set set_of(const Run& r)
  {
    const std::vector<FusionCompute_Backup_Set> sets = sets_of(VM1_UUID);
    const FusionCompute_Backup_Set* s = find_set(sets, r.bset_uuid);
    EXPECT_NE(s, nullptr) << "set " << r.bset_uuid << " not committed";
    return s != nullptr ? *s : FusionCompute_Backup_Set();
  }

  // The set's images hold exactly these 2 MiB blocks of each volume (by volume id), with the
  // bytes of the set's own snapshot.
  void expect_set_holds(const FusionCompute_Backup_Set& set, const Blocks_By_Volume& want,
                        const std::string& snapshot_id)
  {
    const unsigned long long block = 2ull << 20;
    for (const FusionCompute_Backup_Set::Volume& vol : set.volumes) {
      if (vol.block_size == 0)
        continue;
      const std::string vol_id = vol.urn.substr(vol.urn.rfind(':') + 1);
      SCOPED_TRACE(vol_id);
      std::map<unsigned long long, std::string> got;
      for (const Backup_Piece& p : set.pieces) {
        if (p.object != vol.uuid)
          continue;
        std::string error;
        ASSERT_TRUE(read_image(set.uri + "/" + p.path, got, error)) << error;
      }
      std::set<unsigned long long> keys;
      for (const auto& g : got)
        keys.insert(g.first);
      const auto w = want.find(vol_id);
      EXPECT_EQ(keys, w == want.end() ? std::set<unsigned long long>() : w->second);
      const std::string file = sim_.data_dir() + "/snapshots/" + snapshot_id + "/" + vol_id + ".img";
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << file;
      for (const auto& g : got) {
        std::string b(block, '\0');
        ASSERT_EQ(::pread(fd, &b[0], block, static_cast<off_t>(g.first * block)),
                  static_cast<ssize_t>(block));
        EXPECT_TRUE(b == g.second) << "block " << g.first << " differs from the snapshot";
      }
      ::close(fd);
    }
  }

  // The simulator's newest snapshot (ids count up): the one the last backup read.
  std::string newest_snapshot()
  {
    std::string newest;
    for (const auto& e : std::filesystem::directory_iterator(sim_.data_dir() + "/snapshots"))
      newest = std::max(newest, e.path().filename().string());
    return newest;
  }

  std::vector<std::string> restore2(const std::string& resource)
  {
    RESTful_Catalog_Operator op("127.0.0.1", 1, false, "", -1, 1);
    json_spirit::Object q;
    q["vm_uuid"] = VM1_UUID;
    q["resource_uuid"] = resource;
    json_spirit::Value out;
    EXPECT_TRUE(op.get_view("fusioncompute", "restore2", q, out)) << op.error_text();
    std::vector<std::string> uuids;
    if (out.type() == json_spirit::array_type)
      for (const json_spirit::Value& v : out.get_array())
        uuids.push_back(v.get_obj().at("uuid").get_str());
    return uuids;
  }
};

TEST_F(VM_Backup_Chain_Test, FullIncrementalCumulativeIncrementalHoldWhatChanged)
{
  const std::string res = "res-chain";
  const Run full = run(chain_params(res, JOB_DEFINITION_SUBTYPE_FULL), VM1_UUID);
  ASSERT_TRUE(full.ok) << all_log_text();
  expect_set_holds(set_of(full), {{"vol1", {0, 1, 9, 10, 451}}, {"vol2", {5, 511}}}, newest_snapshot());

  write_random("vol1", (60ull << 20) + 5, 5000, 11);
  write_random("vol2", 200ull << 20, 4096, 12);
  const Run inc1 = run(chain_params(res, JOB_DEFINITION_SUBTYPE_INCREMENTAL), VM1_UUID);
  ASSERT_TRUE(inc1.ok) << all_log_text();
  expect_set_holds(set_of(inc1), {{"vol1", {30}}, {"vol2", {100}}}, newest_snapshot());

  write_random("vol1", 62ull << 20, 100, 13);
  const Run cum = run(chain_params(res, JOB_DEFINITION_SUBTYPE_CUMULATIVE), VM1_UUID);
  ASSERT_TRUE(cum.ok) << all_log_text();
  expect_set_holds(set_of(cum), {{"vol1", {30, 31}}, {"vol2", {100}}}, newest_snapshot());

  write_random("vol1", 4096, 10, 14);
  write_random("vol2", 202ull << 20, 10, 15);
  log_.clear();
  const Run inc2 = run(chain_params(res, JOB_DEFINITION_SUBTYPE_INCREMENTAL), VM1_UUID);
  ASSERT_TRUE(inc2.ok) << all_log_text();
  // The cumulative set's own snapshot is gone: the incremental's base is the set before it, so
  // it holds what changed since then (block 31 again too).
  EXPECT_NE(all_log_text().find("(" + inc1.bset_uuid + ") for VM"), std::string::npos)
    << all_log_text();
  expect_set_holds(set_of(inc2), {{"vol1", {0, 31}}, {"vol2", {101}}}, newest_snapshot());

  for (const Run* r : {&inc1, &cum, &inc2})
    EXPECT_EQ(set_of(*r).incarnation, full.bset_uuid) << "not in the full set's chain";
  EXPECT_EQ(set_of(inc1).type, "incremental");
  EXPECT_EQ(set_of(cum).type, "cumulative");
  // Each set names the set it was read against, and a restore replays exactly those: the
  // cumulative set is no base of inc2, so its blocks are never put under inc2's.
  EXPECT_EQ(set_of(full).base_uuid, "");
  EXPECT_EQ(set_of(inc1).base_uuid, full.bset_uuid);
  EXPECT_EQ(set_of(cum).base_uuid, full.bset_uuid);
  EXPECT_EQ(set_of(inc2).base_uuid, inc1.bset_uuid);
  EXPECT_EQ(restore2(res), (std::vector<std::string>{full.bset_uuid, inc1.bset_uuid, inc2.bset_uuid}));
  // NFS disks need no snapshot between backups: none is left on VRM.
  EXPECT_EQ(snapshots_of("i-00000001"), 0u);
  EXPECT_EQ(live_resources(), 0u);
  // A subsequent backup's progress counts only what it read.
  const fusioncompute::VM_Progress_Info pr = progress(inc2.def_id, VM1_UUID);
  EXPECT_EQ(pr.state, VM_Job_Progress::STATE_COMPLETED);
  EXPECT_EQ(pr.processed_size, 3ull * (2 << 20));
}

// Each row: what the catalog holds before, what is asked, and whether the chain goes on.
TEST_F(VM_Backup_Chain_Test, FallbacksToFull)
{
  struct Row {
    const char* name;
    Job_Definition_Subtype requested;
    std::function<void(const std::string& res)> before;
    std::function<void(VM_Backup_Param&)> tweak;
    bool continues;
    const char* log_text;
  };
  const auto full_first = [&](const std::string& res) {
    ASSERT_TRUE(run(chain_params(res, JOB_DEFINITION_SUBTYPE_FULL), VM1_UUID).ok);
  };
  const std::vector<Row> rows = {
    {"base found", JOB_DEFINITION_SUBTYPE_INCREMENTAL, full_first, nullptr, true,
     "Continue the backup chain"},
    // Without valid_data_backup a backup compares with no base: a block zeroed since the base
    // would be in no set.
    {"incremental with valid_data_backup off", JOB_DEFINITION_SUBTYPE_INCREMENTAL,
     full_first, [](VM_Backup_Param& p) { p.valid_data_backup_ = false; }, false,
     "Failed to do incremental backup: no base backup set exists. Rollback the job to do a full backup.\n"},
    {"cumulative with valid_data_backup off", JOB_DEFINITION_SUBTYPE_CUMULATIVE,
     full_first, [](VM_Backup_Param& p) { p.valid_data_backup_ = false; }, false,
     "has valid_data_backup off: it reads DSWare and FusionOne disks whole and NFS disks by the "
     "blocks that hold data, so it cannot be compared with a base backup set."},
    {"type neither incremental nor cumulative", JOB_DEFINITION_SUBTYPE_NONE, full_first, nullptr,
     false, "Unsupported backup job type 'none': rollback to do full backup.\n"},
    {"no base set", JOB_DEFINITION_SUBTYPE_INCREMENTAL, nullptr, nullptr, false,
     "Failed to do incremental backup: no base backup set exists. Rollback the job to do a full backup.\n"},
    {"base in another pool", JOB_DEFINITION_SUBTYPE_CUMULATIVE, full_first,
     [](VM_Backup_Param& p) { p.catalog_.pool_uuid = "pool-2"; }, false, "is not in the pool"},
    {"volumes differ", JOB_DEFINITION_SUBTYPE_INCREMENTAL,
     [&](const std::string& res) {
       // A base that backed up one disk of the two.
       full_first(res);
       const std::vector<FusionCompute_Backup_Set> sets = sets_of(VM1_UUID);
       FusionCompute_Backup_Set base = sets.back();
       base.uuid = "0b5e0000-0000-4000-8000-000000000001";
       base.incarnation = base.uuid;
       base.resource_uuid = res;
       base.volumes.erase(base.volumes.begin());
       RESTful_Catalog_Operator op("127.0.0.1", 1, false, "", -1, 1);
       ASSERT_TRUE(op.commit(base, true)) << op.error_text();
     },
     nullptr, false, "mismatch with current volumes"},
    {"base's change ids gone from VRM", JOB_DEFINITION_SUBTYPE_INCREMENTAL,
     [&](const std::string& res) {
       full_first(res);
       const std::vector<FusionCompute_Backup_Set> sets = sets_of(VM1_UUID);
       for (const FusionCompute_Backup_Set::Volume& v : sets.back().volumes) {
         if (v.block_size == 0)
           continue;
         json_spirit::Object body;
         body["chgID"] = v.snapshot.chg_id;
         const json_spirit::Value b(body);
         control("POST", "forget_change_id", &b);
       }
     },
     nullptr, false,
     "Failed to do incremental backuping: the VM vm1(7f1c0a2e-0001)'s last snapshots"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string res = "res-fallback-" + std::to_string(++n);
    if (row.before)
      row.before(res);
    if (HasFatalFailure())
      return;
    log_.clear();
    VM_Backup_Param p = chain_params(res, row.requested);
    if (row.tweak)
      row.tweak(p);
    const Run r = run(std::move(p), VM1_UUID);
    ASSERT_TRUE(r.ok) << all_log_text();
    const FusionCompute_Backup_Set set = set_of(r);
    if (row.continues) {
      EXPECT_NE(set.incarnation, r.bset_uuid);
    } else {
      EXPECT_EQ(set.incarnation, r.bset_uuid) << "a fallback starts a new chain";
      expect_set_matches_snapshot(set);  // and holds every block, not a delta
    }
    EXPECT_NE(all_log_text().find(row.log_text), std::string::npos) << all_log_text();
    // The new snapshot never outlives an NFS-only backup.
    EXPECT_EQ(snapshots_of("i-00000001"), 0u);
  }
}

// A VM with a FusionOne volume keeps its snapshot between backups, and the storage compares
// with the volume snapshots the base set recorded. A cumulative set names its full set's
// snapshot but recorded its own volume snapshots, deleted when it ended: it is never a base, and
// a base whose recorded volume snapshot is gone falls back to full. When not every disk succeeds
// (here: its datastore has no registered storage row), the new snapshot is deleted and
// the base set's snapshot stays for the next try.
TEST_F(VM_Backup_Chain_Test, BaseOfFusionOneDisksIsASetWhoseSnapshotIsKept)
{
  const std::string vm3 = "/service/sites/4F1E2D3C/vms/i-00000003";
  const std::string vm3_uuid = "7f1c0a2e-0003";
  ASSERT_TRUE(vc_.logged_in() || login(vc_) == 0);
  fusioncompute::FusionCompute_VM vm;
  ASSERT_TRUE(vc_.get_vm(vm3, vm));
  fusioncompute::Snapshot_Manager mgr(vc_.vrm(), nullptr);
  // The snapshot a full set kept, and one a cumulative set read and deleted.
  ASSERT_TRUE(mgr.create(vm, 60, nullptr)) << all_log_text();
  const std::string kept_urn = vm.snapshot().lock()->urn;
  const std::string kept_vol_snap = vm.volumes().at(0)->curr_snapshot.lock()->uuid;
  ASSERT_TRUE(mgr.create(vm, 60, nullptr)) << all_log_text();
  const std::string deleted_vol_snap = vm.volumes().at(0)->curr_snapshot.lock()->uuid;
  ASSERT_TRUE(mgr.del(*vm.snapshot().lock(), 60)) << all_log_text();

  RESTful_Catalog_Operator op("127.0.0.1", 1, false, "", -1, 1);
  const auto commit = [&](const std::string& uuid, const char* type, const std::string& chain,
                          const std::string& res, const std::string& vol_snap) {
    FusionCompute_Backup_Set set;
    set.uuid = uuid;
    set.incarnation = chain;
    set.type = type;
    set.vm_uuid = vm3_uuid;
    set.resource_uuid = res;
    set.snapshot_urn = kept_urn;
    FusionCompute_Backup_Set::Volume v;
    v.urn = vm.volumes().at(0)->urn;
    v.uuid = vm.volumes().at(0)->uuid;
    v.storage_type = "FusionOneStorage";
    v.block_size = 2u << 20;
    v.snapshot.uuid = vol_snap;
    set.volumes.push_back(v);
    set.add_storage("pool-1", 0, json_spirit::Object());
    ASSERT_TRUE(op.commit(set, true)) << op.error_text();
  };
  const std::string full = "0b5e0000-0000-4000-8000-00000000000f";
  const std::string cum = "0b5e0000-0000-4000-8000-00000000000c";
  struct Row {
    const char* name;
    std::function<void(const std::string& res)> sets;
    const char* log_text;  // "": the backup continues the full set's chain
  };
  const std::vector<Row> rows = {
    {"the base recorded the snapshot it names",
     [&](const std::string& res) { commit(full, "full", full, res, kept_vol_snap); }, ""},
    {"a cumulative set after the base is passed over",
     [&](const std::string& res) {
       commit(full, "full", full, res, kept_vol_snap);
       commit(cum, "cumulative", full, res, deleted_vol_snap);
     },
     ""},
    {"the base's recorded volume snapshot is gone",
     [&](const std::string& res) { commit(full, "full", full, res, deleted_vol_snap); },
     "Failed to do incremental backuping: the VM fo(7f1c0a2e-0003)'s last snapshots"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string res = "res-fo-" + std::to_string(++n);
    row.sets(res);
    if (HasFatalFailure())
      return;
    log_.clear();
    VM_Backup_Param p = params(vm3, false);
    p.vm_name_ = "fo";
    p.resource_uuid_ = res;
    p.backup_type_ = JOB_DEFINITION_SUBTYPE_INCREMENTAL;
    const Run r = run(std::move(p), vm3_uuid);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(find_set(sets_of(vm3_uuid), r.bset_uuid), nullptr);
    const std::string log = all_log_text();
    if (*row.log_text == '\0') {
      EXPECT_NE(log.find("Continue the backup chain '" + full + "' for bset ''(" + full + ")"),
                std::string::npos)
        << log;
    } else {
      EXPECT_NE(log.find(row.log_text), std::string::npos) << log;
      EXPECT_NE(log.find("Create a new backup chain '" + r.bset_uuid + "'"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("was not registered"), std::string::npos) << log;
    // What the simulator holds: the base's snapshot, with the volume snapshot a base recorded.
    const json_spirit::Object state = sim_state();
    std::vector<std::string> left;
    for (const json_spirit::Value& s : state.at("snapshots").get_array()) {
      if (s.get_obj().at("vm").get_str() != "i-00000003")
        continue;
      left.push_back(s.get_obj().at("urn").get_str());
      EXPECT_EQ(s.get_obj().at("volumes").get_array().at(0).get_obj().at("snapUuid").get_str(),
                kept_vol_snap);
    }
    EXPECT_EQ(left, std::vector<std::string>{kept_urn});
  }
}

} // namespace
} // namespace servant_test
