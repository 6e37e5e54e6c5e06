// Restores through VM_Restore of sets the backup servant made, against the VRM simulator and the
// CNA disk server: every disk compared with the snapshot its set was read from, by digest.
#include "vm_restore_fixture.h"

#include "backup/fusioncompute/agent/servant/disk_restore.h"
#include "backup/fusioncompute/agent/servant/first_error_log.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/host/host_settings.h"
#include "platform/json/json_dump.h"
#include "testbed/fixtures/disk_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace servant_test {
namespace {

// Runs `act` once `ready` answers true, polling for at most a minute (a hang otherwise).
class Watcher {
public:
  Watcher(std::function<bool()> ready, std::function<void()> act)
    : thread_([this, ready = std::move(ready), act = std::move(act)] {
        for (int i = 0; i < 60000 && !done_; ++i) {
          if (ready()) {
            act();
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!done_)
          ADD_FAILURE() << "hang: the awaited moment never came";
      })
  {
  }
  ~Watcher()
  {
    done_ = true;
    thread_.join();
  }

private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(VM_Restore_Test, EverySetOfAChainRestoresByteExactIntoANewVmAndOverTheOriginal)
{
  const std::string res = "res-chain";
  const std::vector<Point> chain = make_chain(res);
  ASSERT_EQ(chain.size(), 4u);
  const char* const names[] = {"full", "incremental", "cumulative", "incremental 2"};
  for (std::size_t k = 0; k < chain.size(); ++k) {
    SCOPED_TRACE(names[k]);
    const Point& pt = chain[k];

    const std::string uri = create_vm(pt.set_uuid);
    ASSERT_FALSE(uri.empty());
    Restore_Run r = run_restore(restore_params(res, pt.set_uuid, uri, false));
    ASSERT_TRUE(r.ok) << all_log_text();
    EXPECT_EQ(member(r.result, "code"), 0);
    EXPECT_EQ(r.result.get_obj().at("vm_uuid").get_str(), VM1_UUID) << "the source VM's uuid";
    EXPECT_EQ(member(r.result, "source_size"), 2ll << 30);
    EXPECT_GT(member(r.result, "storaged_size"), 0);
    expect_vm_equals_snapshot(uri, pt.snapshot_id);
    fusioncompute::FusionCompute_VM created;
    ASSERT_TRUE(vc_.get_vm(uri, created));
    const fusioncompute::VM_Progress_Info pr = progress(r.def_id, created.uuid());
    EXPECT_EQ(pr.state, VM_Job_Progress::STATE_COMPLETED);
    EXPECT_EQ(static_cast<long long>(pr.total_size), member(r.result, "set_size"));
    EXPECT_EQ(pr.processed_size, pr.total_size);
    // The independent disk is a volume of the set without pieces: an empty slot that counts.
    EXPECT_EQ(pr.total_volume, 3);
    EXPECT_EQ(pr.processed_volume, 3);
    delete_vm(uri);

    scribble_over_vm1();
    r = run_restore(restore_params(res, pt.set_uuid, VM1, true));
    ASSERT_TRUE(r.ok) << all_log_text();
    expect_vm_equals_snapshot(VM1, pt.snapshot_id);
  }
  EXPECT_EQ(live_resources(), 0u) << "restore resources left on VRM";
  const std::string log = all_log_text();
  EXPECT_NE(log.find("that the full backup set does not hold"), std::string::npos);
  EXPECT_EQ(log.find("k7-access-key-not-for-logs"), std::string::npos) << "access key logged";
}

// A restore over the original VM of a chain that starts with a cumulative set deletes the
// snapshot that set names. One that is gone already (this chain's backup deleted it) counts as
// deleted, in one line, and nothing of it reads as a failure.
TEST_F(VM_Restore_Test, AReservedSnapshotAlreadyGoneIsSettledInOneLine)
{
  const std::string res = "res-gone";
  const Point first = backup(res, JOB_DEFINITION_SUBTYPE_CUMULATIVE);
  scribble_over_vm1();
  log_.clear();
  const Restore_Run r = run_restore(restore_params(res, first.set_uuid, VM1, true));
  ASSERT_TRUE(r.ok) << all_log_text();
  expect_vm_equals_snapshot(VM1, first.snapshot_id);
  EXPECT_TRUE(log_.contains(LM_INFO, "the reserved snapshot")) << all_log_text();
  EXPECT_EQ(log_.count("is gone already"), 1u) << all_log_text();
  for (const char* failure : {"Failed to delete snapshot", "taskUri", "was not deleted"})
    EXPECT_FALSE(log_.contains(failure)) << failure << "\n" << all_log_text();
}

// A restore from a named pool restores the set that pool holds, though a newer set of the VM
// lies in another pool: the set, its chain and its images all come from the named pool.
TEST_F(VM_Restore_Test, RestoreFromANamedPoolReplaysThatPoolsSet)
{
  const std::string res = "res-pools";
  const std::string pool2_dir = pool_dir_ + "-2";
  std::filesystem::create_directories(pool2_dir);
  Host_Settings_Data data = Host_Settings::instance().get();
  data.storage_pools["pool-2"] = {"pool-2", "pool two", pool2_dir, {}};
  Host_Settings::instance().set(data);

  std::vector<Point> in_pool1 = {backup(res, JOB_DEFINITION_SUBTYPE_FULL)};
  write_random("vol1", (60ull << 20) + 5, 5000, 21);
  in_pool1.push_back(backup(res, JOB_DEFINITION_SUBTYPE_INCREMENTAL));
  write_random("vol1", 62ull << 20, 100, 22);
  write_random("vol2", 200ull << 20, 4096, 23);
  VM_Backup_Param p = params(VM1, false);
  p.resource_uuid_ = res;
  p.pool_url_ = pool2_dir + "/" + host_id_;
  p.catalog_.pool_uuid = "pool-2";
  ASSERT_TRUE(run(std::move(p), VM1_UUID).ok) << all_log_text();

  for (const bool original : {false, true}) {
    SCOPED_TRACE(original ? "over the original" : "into a new VM");
    std::string uri = VM1;
    if (original)
      scribble_over_vm1();
    else
      uri = create_vm(in_pool1.back().set_uuid);
    ASSERT_FALSE(uri.empty());
    // As the restore job hands it on: the entry's pool, the time point, no set named.
    VM_Restore_Param rp = restore_params(res, "", uri, original);
    rp.pool_uuid_ = "pool-1";
    const Restore_Run r = run_restore(std::move(rp));
    ASSERT_TRUE(r.ok) << all_log_text();
    expect_vm_equals_snapshot(uri, in_pool1.back().snapshot_id);
    if (!original)
      delete_vm(uri);
  }
  std::error_code ec;
  std::filesystem::remove_all(pool2_dir, ec);
}

// The catalog's answer rewritten before the restore reads it.
class Rewritten_Catalog_Restore : public VM_Restore {
public:
  Rewritten_Catalog_Restore(VM_Restore_Param&& p, std::function<void(json_spirit::Array&)> rewrite)
    : VM_Restore(std::move(p)), rewrite_(std::move(rewrite))
  {
  }

protected:
  bool query_catalog(const json_spirit::Object& query, json_spirit::Value& out) override
  {
    if (!VM_Restore::query_catalog(query, out))
      return false;
    if (out.type() == json_spirit::array_type)
      rewrite_(out.get_array());
    return true;
  }

private:
  std::function<void(json_spirit::Array&)> rewrite_;
};

TEST_F(VM_Restore_Test, AnswerThatIsNoChainOldestFirstIsRefusedBeforeAnyWrite)
{
  const std::string res = "res-order";
  const Point full = backup(res, JOB_DEFINITION_SUBTYPE_FULL);
  write_random("vol1", 60ull << 20, 5000, 21);
  const Point inc = backup(res, JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  (void)full;
  struct Row {
    const char* name;
    std::function<void(json_spirit::Array&)> rewrite;
    const char* log_text;
  };
  const std::vector<Row> rows = {
    {"newest first", [](json_spirit::Array& a) { std::reverse(a.begin(), a.end()); },
     "does not start its chain"},
    {"an element that is no object", [](json_spirit::Array& a) { a.push_back(json_spirit::Value()); },
     "is no backup set"},
    {"a set of another chain",
     [](json_spirit::Array& a) { a.back().get_obj()["incarnation"] = "another-chain"; },
     "belongs to the chain 'another-chain'"},
    {"a later set older than the one before",
     [](json_spirit::Array& a) {
       a.back().get_obj()["start_time"] = 1;
       a.back().get_obj()["end_time"] = 2;
     },
     "is older than the set"},
    {"a set not read against the set before it",
     [](json_spirit::Array& a) { a.back().get_obj()["base_uuid"] = "another-set"; },
     "was read against the set another-set"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    plain_->clear_requests();
    clear_requests();
    VM_Restore_Param p = restore_params(res, inc.set_uuid, VM1, true);
    make_restore_job_files(p);
    const std::string def_id = p.def_id_;
    Rewritten_Catalog_Restore r(std::move(p), row.rewrite);
    const Restore_Run run = run_restore(r, def_id);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(member(run.result, "code"), 1);
    EXPECT_NE(all_log_text().find(row.log_text), std::string::npos) << all_log_text();
    EXPECT_EQ(plain_->request_count(0), 0u) << "a refused restore reached the disks";
    EXPECT_TRUE(requests("POST", "backupresources").empty()) << "a refused restore asked for resources";
  }
}

// Sets made before each VM of a run had a folder of its own record their pieces one folder
// higher ("<run>/<volume>/<n>.zst"): a restore reads each piece where its set records it, and a
// chain of such sets restores exact.
TEST_F(VM_Restore_Test, SetsWhosePiecesLieWithoutTheVmsFolderRestoreExact)
{
  const std::string res = "res-old-layout";
  const Point full = backup(res, JOB_DEFINITION_SUBTYPE_FULL);
  write_random("vol1", 60ull << 20, 5000, 31);
  const Point inc = backup(res, JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  const std::string vm_folder = std::string("/") + VM1_UUID + "/";
  const auto without_vm_folder = [&vm_folder](const std::string& path) {
    const std::size_t at = path.find(vm_folder);
    return at == std::string::npos ? path : path.substr(0, at + 1) + path.substr(at + vm_folder.size());
  };
  std::size_t moved = 0;
  for (const FusionCompute_Backup_Set& s : sets_of(VM1_UUID)) {
    if (s.uuid != full.set_uuid && s.uuid != inc.set_uuid)
      continue;
    for (const Backup_Piece& piece : s.pieces) {
      const std::string at = pool_dir_ + "/" + s.uri + "/";
      const std::string before = without_vm_folder(piece.path);
      ASSERT_NE(before, piece.path) << "not in the VM's folder";
      std::filesystem::create_directories(std::filesystem::path(at + before).parent_path());
      std::filesystem::rename(at + piece.path, at + before);
      ++moved;
    }
  }
  ASSERT_GT(moved, 1u);
  // The catalog answers the paths as those sets recorded them.
  const auto recorded_before = [&without_vm_folder](json_spirit::Array& sets) {
    for (json_spirit::Value& set : sets)
      for (json_spirit::Value& piece : set.get_obj()["pieces"].get_array())
        piece.get_obj()["path"] = without_vm_folder(piece.get_obj()["path"].get_str());
  };
  const std::string uri = create_vm(inc.set_uuid);
  ASSERT_FALSE(uri.empty());
  VM_Restore_Param p = restore_params(res, inc.set_uuid, uri, false);
  make_restore_job_files(p);
  const std::string def_id = p.def_id_;
  Rewritten_Catalog_Restore r(std::move(p), recorded_before);
  const Restore_Run run = run_restore(r, def_id);
  ASSERT_TRUE(run.ok) << all_log_text();
  expect_vm_equals_snapshot(uri, inc.snapshot_id);
  delete_vm(uri);
}

// A client IO whose n-th read of a length (0: any; counted over every IO of the restore) fails
// once, calling `on_fail` (when set) as it does.
class Flaky_IO : public Client_IO_Ex {
public:
  Flaky_IO(std::atomic<int>& reads_left, std::size_t length, const std::function<void()>& on_fail)
    : reads_left_(reads_left), length_(length), on_fail_(on_fail)
  {
  }
  ssize_t read_at(void* buf, std::size_t len, std::uint64_t offset) override
  {
    if ((length_ == 0 || len == length_) && reads_left_.fetch_sub(1) == 1) {
      if (on_fail_)
        on_fail_();
      set_error_text("injected failure of a pool read");
      return -1;
    }
    return Client_IO_Ex::read_at(buf, len, offset);
  }

private:
  std::atomic<int>& reads_left_;
  std::size_t length_;
  const std::function<void()>& on_fail_;
};

class Flaky_Pool_Restore : public VM_Restore {
public:
  Flaky_Pool_Restore(VM_Restore_Param&& p, std::string pool_dir, int fail_at, std::size_t length)
    : VM_Restore(std::move(p)), pool_dir_(std::move(pool_dir)), reads_left_(fail_at), length_(length)
  {
  }
  std::unique_ptr<Client_IO_Ex> make_io(const std::string&) override
  {
    auto io = std::make_unique<Flaky_IO>(reads_left_, length_, on_fail);
    if (!io->connect("file://" + pool_dir_, Client_IO_Base::Options()))
      return nullptr;
    return io;
  }

  std::function<void()> on_fail;  // set before the restore runs

private:
  std::string pool_dir_;
  std::atomic<int> reads_left_;
  std::size_t length_;
};

// A pool read that fails once, in the check of the pieces before any write or in a chunk's data,
// is read again: the restore stays byte-exact, its progress counts each byte once, and the
// failure it recovered from is no reason.
TEST_F(VM_Restore_Test, PoolReadThatFailsOnceIsRetriedAndStaysByteExact)
{
  const std::string res = "res-flaky";
  const std::vector<Point> chain = make_chain(res);
  struct Row {
    const char* name;
    int fail_at;
    std::size_t length;
    const char* retried;  // the log line of the retry
  };
  const Row rows[] = {
    // The pieces are checked first: the second read is the footer of the first piece.
    {"a read of the check", 2, 0, "trying again in 1 s (1 of 2)"},
    // The first frame header read (32 bytes) is the first chunk's; the check reads none.
    {"a read of a chunk's data", 1, 32, "Retry (1) restoring the chunk"},
  };
  for (const Row& row : rows) {
    for (bool original : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (original ? ", original VM" : ", new VM"));
      log_.clear();
      const std::string uri = original ? VM1 : create_vm(chain.back().set_uuid);
      if (original)
        scribble_over_vm1();
      VM_Restore_Param p = restore_params(res, chain.back().set_uuid, uri, original);
      p.parallelism_.disks_per_vm = 1;
      make_restore_job_files(p);
      const std::string def_id = p.def_id_;
      Flaky_Pool_Restore r(std::move(p), pool_dir_, row.fail_at, row.length);
      Restore_Run run;
      std::string reason;
      {
        fusioncompute::First_Error_Log reasons;
        run = run_restore(r, def_id);
        reason = reasons.first();
      }
      ASSERT_TRUE(run.ok) << all_log_text();
      EXPECT_EQ(reason, "") << "a failure the restore recovered from is its reason";
      const std::string log = all_log_text();
      EXPECT_NE(log.find("injected failure of a pool read"), std::string::npos) << log;
      EXPECT_NE(log.find(row.retried), std::string::npos) << log;
      expect_vm_equals_snapshot(uri, chain.back().snapshot_id);
      fusioncompute::FusionCompute_VM vm;
      ASSERT_TRUE(vc_.get_vm(uri, vm));
      const fusioncompute::VM_Progress_Info pr = progress(def_id, vm.uuid());
      EXPECT_EQ(pr.processed_size, pr.total_size) << "a retried chunk's progress counts once";
      if (!original)
        delete_vm(uri);
    }
  }
}

// A restore over a VM writes a disk only while every VM that holds it is stopped, the target
// included. The look is the last step before the first write: a VM started while a read of the
// pieces' check waits to be tried again is found there, and nothing is written. After its last
// write the restore looks again: a VM started while it wrote fails it, named with the disk.
TEST_F(VM_Restore_Test, AVmStartedWhileTheRestoreWaitsOrWritesIsFound)
{
  const std::string res = "res-started";
  const std::vector<Point> chain = make_chain(res);
  const std::string holder = "i-00000002";  // "empty", which holds vm1's vol1 as well
  {
    json_spirit::Object body;
    body["volume"] = "vol1";
    body["vm"] = holder;
    body["move"] = false;
    const json_spirit::Value v(body);
    control("POST", "attach", &v);
  }
  struct Row {
    const char* name;
    const char* started;  // the VM started when the pool read fails
    int fail_at;
    std::size_t length;
    bool written;
    std::vector<std::string> said;  // in the restore's reason
  } rows[] = {
    // The pieces are checked first: the second read is the footer of the first piece.
    {"a holder started while a read of the check waits", "i-00000002", 2, 0, false,
     {"Failed to restore VM vm1(" + std::string(VM1_UUID) + ")", "is also attached to VM empty(",
      "which is running, not stopped", "Nothing was written to the VM"}},
    // The first frame header read (32 bytes) is the first chunk's.
    {"a holder started while the restore writes", "i-00000002", 1, 32, true,
     {"VM empty(", "which holds its disk(s)", "is running now: it was started while the restore wrote the disk",
      "may hold that VM's writes mixed with the point's bytes", "no snapshot was taken before the restore"}},
    {"the target started while the restore writes", "i-00000001", 1, 32, true,
     {"VM vm1(" + std::string(VM1_UUID) + ") is running now: it was started while the restore wrote its disks",
      "mixed with the point's bytes"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    set_vm_status(holder, "stopped");
    scribble_over_vm1();
    std::map<std::string, std::string> before;
    for (const auto& f : disk_files(VM1))
      before[f.first] = testbed::disk_digest(f.second);
    VM_Restore_Param p = restore_params(res, chain.back().set_uuid, VM1, true);
    p.parallelism_.disks_per_vm = 1;
    make_restore_job_files(p);
    const std::string def_id = p.def_id_;
    Flaky_Pool_Restore r(std::move(p), pool_dir_, row.fail_at, row.length);
    r.on_fail = [this, &row] { set_vm_status(row.started, "running"); };
    Restore_Run run;
    std::string reason;
    {
      fusioncompute::First_Error_Log reasons;
      run = run_restore(r, def_id);
      reason = reasons.first();
    }
    EXPECT_FALSE(run.ok) << all_log_text();
    for (const std::string& s : row.said)
      EXPECT_NE(reason.find(s), std::string::npos) << s << "\n" << reason;
    const json_spirit::Object& result = run.result.get_obj();
    EXPECT_EQ(result.count("disks_written"), row.written ? 1u : 0u) << json_spirit::write(run.result);
    EXPECT_EQ(result.count("all_disks_written"), row.written ? 1u : 0u) << json_spirit::write(run.result);
    if (!row.written)
      for (const auto& f : disk_files(VM1))
        EXPECT_EQ(testbed::disk_digest(f.second), before[f.first]) << "disk " << f.first << " was written";
  }
}

TEST_F(VM_Restore_Test, DamagedChunkImageFailsTheRestoreWithItsNameAndWritesNoWrongByte)
{
  const std::string res = "res-damaged";
  const Point full = backup(res, JOB_DEFINITION_SUBTYPE_FULL);
  FusionCompute_Backup_Set set;
  for (const FusionCompute_Backup_Set& s : sets_of(VM1_UUID))
    if (s.uuid == full.set_uuid)
      set = s;
  const std::map<std::string, std::string> ids = vm1_volume_ids();
  // The largest image of vol1, damaged in its middle (inside a frame).
  std::string image;
  off_t image_size = 0;
  for (const Backup_Piece& piece : set.pieces) {
    if (ids.at(piece.object) != "vol1")
      continue;
    const std::string path = set.uri + "/" + piece.path;
    struct stat st;
    ASSERT_EQ(::stat((pool_dir_ + "/" + path).c_str(), &st), 0);
    if (st.st_size > image_size) {
      image = path;
      image_size = st.st_size;
    }
  }
  ASSERT_FALSE(image.empty());
  {
    const int fd = ::open((pool_dir_ + "/" + image).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    unsigned char b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, image_size / 2), 1);
    b ^= 0xff;
    ASSERT_EQ(::pwrite(fd, &b, 1, image_size / 2), 1);
    ::close(fd);
  }

  scribble_over_vm1();
  std::string vol1_uuid;
  for (const auto& i : ids)
    if (i.second == "vol1")
      vol1_uuid = i.first;
  const std::string vol1 = disk_files(VM1).at(vol1_uuid);
  // What vol1 held before, by MiB: the snapshot's bytes under the pattern.
  const std::string snap = sim_.data_dir() + "/snapshots/" + full.snapshot_id + "/vol1.img";
  const std::vector<std::string> before = mib_digests(vol1);
  ASSERT_EQ(before.size(), 1024u);

  const Restore_Run r = run_restore(restore_params(res, full.set_uuid, VM1, true));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(member(r.result, "code"), 1);
  EXPECT_EQ(json_spirit::object_get_str(r.result.get_obj(), "deleted_vm_uri"), nullptr)
      << "an original restore deletes no VM";
  const std::string log = all_log_text();
  EXPECT_NE(log.find("Failed to read piece '" + image + "'"), std::string::npos) << log;

  // Every MiB of the disk holds the backup's bytes or what it held before: nothing else.
  const std::vector<std::string> now = mib_digests(vol1);
  const std::vector<std::string> want = mib_digests(snap);
  ASSERT_EQ(now.size(), 1024u);
  ASSERT_EQ(want.size(), 1024u);
  std::size_t bad = 0;
  for (std::size_t m = 0; m < now.size(); ++m)
    if (now[m] != want[m] && now[m] != before[m] && ++bad < 5)
      ADD_FAILURE() << "MiB " << m << " holds bytes of neither the backup nor the disk before";
  EXPECT_EQ(bad, 0u);
}

TEST_F(VM_Restore_Test, CancelMidDiskAnswersFailureAndDeletesTheCreatedVm)
{
  const std::string res = "res-cancel";
  const Point full = backup(res, JOB_DEFINITION_SUBTYPE_FULL);
  const std::string uri = create_vm(full.set_uuid);
  plain_->faults().add(cna_fault("op=write,kind=delay,value=1500,count=1"));
  plain_->clear_requests();
  VM_Restore_Param p = restore_params(res, full.set_uuid, uri, false);
  const std::string def_id = p.def_id_;
  fusioncompute::FusionCompute_VM vm;
  ASSERT_TRUE(vc_.get_vm(uri, vm));
  Restore_Run r;
  {
    Watcher w([&] { return plain_->request_count(4) > 0; },
              [&] { set_job_state(def_id, JOB_STATE_CANCELING); });
    r = run_restore(std::move(p));
  }
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(member(r.result, "code"), 1);
  EXPECT_FALSE(vm_exists(uri)) << "the created VM was left";
  // The answer says so, so that the job does not take the VM for one it must still delete.
  const json_spirit::String_type* const deleted =
      json_spirit::object_get_str(r.result.get_obj(), "deleted_vm_uri");
  ASSERT_NE(deleted, nullptr) << json_spirit::write(r.result);
  EXPECT_EQ(*deleted, uri);
  EXPECT_EQ(progress(def_id, vm.uuid()).state, VM_Job_Progress::STATE_FAILED);
  EXPECT_EQ(live_resources(), 0u);
  EXPECT_NE(all_log_text().find("Deleted created FusionCompute VM restored(" + uri + ")"),
            std::string::npos)
    << all_log_text();
}

TEST_F(VM_Restore_Test, JobStoppedAfterEveryStepSucceededAnswersFailureAndDeletesTheCreatedVm)
{
  const std::string res = "res-stopped";
  const Point full = backup(res, JOB_DEFINITION_SUBTYPE_FULL);
  const std::string uri = create_vm(full.set_uuid);
  // Disks one after the other; the last disk's file close waits while the job is canceled.
  plain_->faults().add(cna_fault("op=close,kind=delay,value=1500,after=1,count=1"));
  plain_->clear_requests();
  VM_Restore_Param p = restore_params(res, full.set_uuid, uri, false);
  p.parallelism_.disks_per_vm = 1;
  const std::string def_id = p.def_id_;
  Restore_Run r;
  {
    Watcher w([&] { return plain_->request_count(2) > 1; },
              [&] { set_job_state(def_id, JOB_STATE_CANCELING); });
    r = run_restore(std::move(p));
  }
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(member(r.result, "code"), 1);
  EXPECT_FALSE(vm_exists(uri)) << "the created VM was left";
  const std::string log = all_log_text();
  EXPECT_NE(log.find("was stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to restore the bset"), std::string::npos)
    << "a disk failed: not the case under test\n" << log;
}

TEST(Disk_Restore_Ranges, ComplementOfHeldRanges)
{
  struct Row {
    Blocks held;
    unsigned long long limit;
    Blocks want;
  };
  const std::vector<Row> rows = {
    {{}, 100, {{0, 100}}},
    {{{0, 100}}, 100, {}},
    {{{10, 20}, {50, 10}}, 100, {{0, 10}, {30, 20}, {60, 40}}},
    {{{0, 10}, {90, 30}}, 100, {{10, 80}}},
    {{{200, 10}}, 100, {{0, 100}}},
    {{{5, 5}}, 0, {}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(fusioncompute::Disk_Restore::complement(row.held, row.limit), row.want);
}

} // namespace
} // namespace servant_test
