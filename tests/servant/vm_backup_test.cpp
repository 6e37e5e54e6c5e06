// Full backups of a VM with NFS disks through VM_Backup, against the VRM simulator and the CNA
// disk server: what lands in the pool and the catalog, byte for byte, and what is left on VRM.
#include "servant_fixture.h"

#include "backup/fusioncompute/agent/servant/vm_backup.h"
#include "testbed/fixtures/fake_clock.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace servant_test {
namespace {

using fusioncompute::VM_Backup;
using fusioncompute::VM_Backup_Param;

const char* const VM1_UUID = "7f1c0a2e-0001";
const char* const VM2_UUID = "7f1c0a2e-0002";

testbed::cna::Fault cna_fault(const std::string& text)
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
  };

  Run run(VM_Backup_Param p, const std::string& vm_uuid)
  {
    Run r;
    r.def_id = p.def_id_;
    make_job_files(p.def_id_, vm_uuid);
    VM_Backup b(std::move(p));
    r.bset_uuid = b.bset_uuid_string();
    r.ok = b.backup(r.result);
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
      if (v.get_obj().at("vm").get_str() == "i-00000001")
        out.push_back(v.get_obj().at("uuid").get_str());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string disk_folder(const VM_Backup_Param& p, const std::string& vol_uuid)
  {
    return p.pool_url_ + "/" + p.def_id_ + "/" + p.activity_id_ + "/" + vol_uuid;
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
    EXPECT_EQ(set->volumes.size(), 2u);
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

TEST_F(VM_Backup_Test, FullBackupOfTwoNfsDisksOverTcpAndTls)
{
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    plain_->clear_requests();
    tls_->clear_requests();
    const Run r = run(params(VM1, tls), VM1_UUID);
    expect_good_backup(r);
    EXPECT_GT((tls ? tls_ : plain_)->request_count(0), 0u);
    EXPECT_EQ((tls ? plain_ : tls_)->request_count(0), 0u) << "the other transport was used";
  }
  const std::string log = all_log_text();
  EXPECT_EQ(log.find("k7-access-key-not-for-logs"), std::string::npos) << "access key logged";
  EXPECT_EQ(log.find("Admin@123"), std::string::npos) << "VRM password logged";
}

TEST_F(VM_Backup_Test, VmWithoutDiskToBackUpCommitsNothingAndDropsItsSnapshot)
{
  VM_Backup_Param p = params(VM_INDEP, false);
  p.skip_indep_disk_ = true;
  const std::string def_id = p.def_id_;
  const Run r = run(std::move(p), VM2_UUID);
  expect_nothing_left(r, "i-00000002", VM2_UUID);
  EXPECT_EQ(member(r.result, "set_size"), 0);
  EXPECT_EQ(progress(def_id, VM2_UUID).state, VM_Job_Progress::STATE_FAILED);
}

TEST_F(VM_Backup_Test, IndependentDiskWithoutSkipFailsBeforeAnyTask)
{
  const Run r = run(params(VM_INDEP, false), VM2_UUID);
  expect_nothing_left(r, "i-00000002", VM2_UUID);
  EXPECT_EQ(progress(r.def_id, VM2_UUID).state, VM_Job_Progress::STATE_PENDING);
}

// Faults during a backup, one row each. Disks run one at a time and one chunk each, so that
// "the first read" is the first disk's.
TEST_F(VM_Backup_Test, Faults)
{
  enum class Expect { GOOD, NOTHING_LEFT };
  struct Row {
    const char* name;
    std::function<void(VM_Backup_Param&)> before;            // set-up, parameters known
    std::function<void(VM_Backup_Param&)> once_writing;      // when the first image is open
    Expect expect;
    const char* log_text;  // a message the fault must have caused
  };
  std::vector<std::string> vols = vm1_volume_uuids();
  ASSERT_EQ(vols.size(), 2u);

  const std::vector<Row> rows = {
    {"pool write fails once",
     [&](VM_Backup_Param&) {
       plain_->faults().add(cna_fault("op=read,kind=delay,value=1500,count=1"));
     },
     [&](VM_Backup_Param& p) {
       // The image's name is taken while it is written: publishing it fails, the chunk removes
       // what is in its way and the retry stores it.
       std::ofstream(disk_folder(p, vols[0]) + "/0.zst") << "in the way";
     },
     Expect::GOOD, "Failed to close IO for chunk"},
    {"pool write always fails",
     [&](VM_Backup_Param& p) {
       std::filesystem::create_directories(disk_folder(p, vols[0]) + "/0.zst/blocker");
     },
     nullptr, Expect::NOTHING_LEFT, "Failed to open '"},
    {"cancel mid-disk",
     [&](VM_Backup_Param&) {
       plain_->faults().add(cna_fault("op=read,kind=delay,value=1500,count=1"));
     },
     [&](VM_Backup_Param& p) { set_job_state(p.def_id_, JOB_STATE_CANCELING); },
     Expect::NOTHING_LEFT, "Failed to write data to client IO for the chunk 0"},
    {"CNA server drops the connection mid-read",
     [&](VM_Backup_Param&) {
       plain_->faults().add(cna_fault("op=read,kind=close,after=1,count=1"));
     },
     nullptr, Expect::GOOD, "Failed to read blocks of range"},
    {"resource never ready",
     [&](VM_Backup_Param&) {
       fault(R"({"action": "resource", "method": "POST", "path": "backupresources",
                 "states": ["creating"], "count": 0})");
     },
     nullptr, Expect::NOTHING_LEFT, "Failed to prepare backup for disk"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    plain_->faults().clear();
    control("DELETE", "faults");
    std::filesystem::remove_all(pool_dir_);
    std::filesystem::create_directories(pool_dir_);

    VM_Backup_Param p = params(VM1, false);
    p.parallelism_.disks_per_vm = 1;
    p.parallelism_.workers_per_disk = 1;
    row.before(p);
    const VM_Backup_Param copy = p;

    // Waits (bounded) for the first disk's image to be open for writing, then acts.
    std::atomic<bool> done{false};
    std::thread watcher;
    if (row.once_writing) {
      watcher = std::thread([&] {
        const std::string folder = disk_folder(copy, vols[0]);
        for (int i = 0; i < 60000 && !done; ++i) {
          std::error_code ec;
          if (std::filesystem::exists(folder, ec) && !std::filesystem::is_empty(folder, ec)) {
            VM_Backup_Param q = copy;
            row.once_writing(q);
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "hang: the first image was never opened";
      });
    }
    std::unique_ptr<testbed::Fake_Clock> clock;
    std::unique_ptr<qorv::Scoped_Clock> use_clock;
    if (std::string(row.name) == "resource never ready") {
      clock = std::make_unique<testbed::Fake_Clock>();
      use_clock = std::make_unique<qorv::Scoped_Clock>(*clock);
    }
    const Run r = run(std::move(p), VM1_UUID);
    use_clock.reset();
    done = true;
    if (watcher.joinable())
      watcher.join();

    EXPECT_NE(all_log_text().find(row.log_text), std::string::npos) << all_log_text();
    if (row.expect == Expect::GOOD) {
      expect_good_backup(r);
    } else {
      expect_nothing_left(r, "i-00000001", VM1_UUID);
      const fusioncompute::VM_Progress_Info pr = progress(r.def_id, VM1_UUID);
      if (std::string(row.name) == "resource never ready")
        EXPECT_EQ(pr.state, VM_Job_Progress::STATE_PENDING);
      else
        EXPECT_EQ(pr.state, VM_Job_Progress::STATE_FAILED);
    }
  }
}

} // namespace
} // namespace servant_test
