#pragma once
// Runs of VM_Backup against the simulator, and checks of what they leave, shared by the backup
// test files.
#include "servant_fixture.h"

#include "backup/fusioncompute/agent/servant/vm_backup.h"
#include "testbed/cna_server/cna_faults.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace servant_test {

using fusioncompute::VM_Backup;
using fusioncompute::VM_Backup_Param;

inline const char* const VM1_UUID = "7f1c0a2e-0001";
inline const char* const VM2_UUID = "7f1c0a2e-0002";

inline testbed::cna::Fault cna_fault(const std::string& text)
{
  std::string error;
  const std::optional<testbed::cna::Fault> f = testbed::cna::parse_fault(text, error);
  EXPECT_TRUE(f) << text << ": " << error;
  return f ? *f : testbed::cna::Fault();
}

class VM_Backup_Test : public Servant_Test {
protected:
  struct Run {
    bool ok = false;
    json_spirit::Value result;
    std::string bset_uuid;
    std::string def_id;
    // The progress state when backup() returned, before the VM job was destroyed: what a
    // servant's answer would be sent with.
    int state_at_return = -1;
  };

  Run run(VM_Backup_Param p, const std::string& vm_uuid)
  {
    Run r;
    r.def_id = p.def_id_;
    make_job_files(p.def_id_, vm_uuid);
    VM_Backup b(std::move(p));
    r.bset_uuid = b.bset_uuid_string();
    r.ok = b.backup(r.result);
    r.state_at_return = progress(r.def_id, vm_uuid).state;
    return r;
  }

  static long long member(const json_spirit::Value& v, const char* key)
  {
    const json_spirit::Value* m = json_spirit::object_get_value(v.get_obj(), key);
    return m == nullptr ? -1 : m->get_int64();
  }

  const FusionCompute_Backup_Set* find_set(const std::vector<FusionCompute_Backup_Set>& sets,
                                           const std::string& uuid)
  {
    for (const FusionCompute_Backup_Set& s : sets)
      if (s.uuid == uuid)
        return &s;
    return nullptr;
  }

  std::size_t snapshots_of(const std::string& vm_id)
  {
    std::size_t n = 0;
    const json_spirit::Object state = sim_state();
    for (const json_spirit::Value& s : state.at("snapshots").get_array())
      if (s.get_obj().at("vm").get_str() == vm_id)
        ++n;
    return n;
  }
  std::size_t live_resources() { return sim_state().at("resources").get_array().size(); }

  // Volume uuids of VM1 in the order the backup runs its disks.
  std::vector<std::string> vm1_volume_uuids()
  {
    std::vector<std::string> out;
    const json_spirit::Object state = sim_state();
    for (const json_spirit::Value& v : state.at("volumes").get_array())
      if (v.get_obj().at("vm").get_str() == "i-00000001" && v.get_obj().at("id").get_str() != "vol4")
        out.push_back(v.get_obj().at("uuid").get_str());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The pool folder of the pieces of VM1's disk vol_uuid in the run p.
  std::string disk_folder(const VM_Backup_Param& p, const std::string& vol_uuid)
  {
    return p.pool_url_ + "/" + p.def_id_ + "/" + p.activity_id_ + "/" + VM1_UUID + "/" + vol_uuid;
  }

  void expect_good_backup(const Run& r)
  {
    ASSERT_TRUE(r.ok) << all_log_text();
    EXPECT_EQ(member(r.result, "code"), 0);
    EXPECT_EQ(r.result.get_obj().at("vm_uuid").get_str(), VM1_UUID);
    EXPECT_EQ(member(r.result, "source_size"), 2ll << 30);

    const std::vector<FusionCompute_Backup_Set> sets = sets_of(VM1_UUID);
    const FusionCompute_Backup_Set* set = find_set(sets, r.bset_uuid);
    ASSERT_NE(set, nullptr) << "the set was not committed";
    EXPECT_EQ(set->incarnation, r.bset_uuid);
    EXPECT_EQ(set->type, "full");
    EXPECT_EQ(set->volumes.size(), 3u) << "the skipped independent disk is listed too";
    EXPECT_EQ(set->network_adapters.size(), 1u);
    ASSERT_EQ(set->storages.size(), 1u);
    EXPECT_EQ(set->storages[0].pool_uuid, "pool-1");
    EXPECT_EQ(set->size, member(r.result, "set_size"));
    // Blocks with data: disk-1 blocks 0, 1, 9 and 10 (a write across the 20 MiB boundary) and
    // 451; disk-2 blocks 5 and 511.
    EXPECT_EQ(set->size, 7ll * (2 << 20));
    // Sizes the set loader does not carry, from the stored record.
    const json_spirit::Object rec = record_of(VM1_UUID, r.bset_uuid);
    long long piece_sizes = 0;
    for (const json_spirit::Value& p : rec.at("pieces").get_array())
      piece_sizes += p.get_obj().at("size").get_int64();
    EXPECT_EQ(piece_sizes, set->size);
    EXPECT_EQ(rec.at("storages").get_array().at(0).get_obj().at("size").get_int64(),
              member(r.result, "storaged_size"));
    EXPECT_GT(member(r.result, "storaged_size"), 0);
    expect_set_matches_snapshot(*set);

    const fusioncompute::VM_Progress_Info pr = progress(r.def_id, VM1_UUID);
    EXPECT_EQ(pr.state, VM_Job_Progress::STATE_COMPLETED);
    EXPECT_EQ(r.state_at_return, VM_Job_Progress::STATE_COMPLETED);
    EXPECT_EQ(pr.total_size, static_cast<std::uint64_t>(set->size));
    EXPECT_EQ(pr.processed_size, pr.total_size);
    EXPECT_EQ(pr.total_volume, 2);
    EXPECT_EQ(pr.processed_volume, 2);
    EXPECT_GE(pr.end_time, pr.start_time);

    EXPECT_EQ(snapshots_of("i-00000001"), 0u) << "a full backup deletes its snapshot";
    EXPECT_EQ(live_resources(), 0u);
  }

  // A failed backup leaves no set, no image, no snapshot, no resource.
  void expect_nothing_left(const Run& r, const std::string& vm_id, const char* vm_uuid)
  {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(member(r.result, "code"), 1);
    EXPECT_EQ(find_set(sets_of(vm_uuid), r.bset_uuid), nullptr);
    for (const std::string& f : pool_files())
      ADD_FAILURE() << "left in the pool: " << f;
    EXPECT_EQ(snapshots_of(vm_id), 0u);
    EXPECT_EQ(live_resources(), 0u);
  }
};

} // namespace servant_test
