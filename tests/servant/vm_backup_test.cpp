// Full backups of a VM with NFS disks through VM_Backup, against the VRM simulator and the CNA
// disk server: what lands in the pool and the catalog, byte for byte, and what is left on VRM.
#include "vm_backup_fixture.h"

#include "backup/fusioncompute/agent/common/run_journal.h"
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "backup/fusioncompute/agent/servant/vm_backup.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/image_writer.h"
#include "platform/job/uuid.h"
#include "testbed/cna_server/cna_wire.h"
#include "testbed/fixtures/fake_clock.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace servant_test {
namespace {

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
  VM_Backup_Param p = params(VM_INDEP, false);
  p.skip_indep_disk_ = false;
  const Run r = run(std::move(p), VM2_UUID);
  expect_nothing_left(r, "i-00000002", VM2_UUID);
  EXPECT_EQ(progress(r.def_id, VM2_UUID).state, VM_Job_Progress::STATE_PENDING);
}

// A run that cannot read its VRM's sites cannot say in its record which VRM its things are of:
// it records nothing, so it makes nothing.
TEST_F(VM_Backup_Test, BackupThatCannotTellItsVrmMakesNothing)
{
  fault(R"({"action": "error", "method": "GET", "path": "^/service/sites$", "http_status": 500, "count": 0})");
  clear_requests();
  const Run r = run(params(VM1, false), VM1_UUID);
  expect_nothing_left(r, "i-00000001", VM1_UUID);
  EXPECT_TRUE(requests("POST", "/snapshots").empty()) << "a snapshot was asked for";
  EXPECT_NE(all_log_text().find("The sites of VRM"), std::string::npos) << all_log_text();
  EXPECT_TRUE(fusioncompute::Run_Journal::left_runs(VM1_UUID).empty());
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
    const char* retry_text = nullptr;  // what the chunk's retry says: its reason and attempt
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
     Expect::GOOD, "Failed to close IO for chunk",
     "failed: closing the image in the pool failed: "},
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
    {"resource release refused once",
     [&](VM_Backup_Param&) {
       fault(R"({"action": "error", "method": "DELETE", "path": "backupresources",
                 "http_status": 500, "error_code": "10000002", "count": 1})");
     },
     nullptr, Expect::GOOD, "Failed to release backup task resource"},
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

    // Waits (bounded) for the first disk's image to be open for writing, then acts: a chunk
    // opens its image before it reads, so the first read the CNA server sees (held up by the
    // row's delay) means an open image. The image has no name in the pool while it is written.
    std::atomic<bool> done{false};
    std::thread watcher;
    if (row.once_writing) {
      watcher = std::thread([&] {
        const std::string folder = disk_folder(copy, vols[0]);
        for (int i = 0; i < 60000 && !done; ++i) {
          std::error_code ec;
          if (std::filesystem::exists(folder, ec) && plain_->request_count(testbed::cna::kOpRead) > 0) {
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
    if (row.retry_text != nullptr) {
      const std::string text = all_log_text();
      const std::size_t at = text.find(row.retry_text);
      ASSERT_NE(at, std::string::npos) << text;
      const std::string line = text.substr(at, text.find('\n', at) - at);
      EXPECT_NE(line.find(". Attempt 2 of " + std::to_string(copy.retry_.max_retries + 1) +
                          " runs in " + std::to_string(copy.max_seconds_retry_) + " seconds, at "),
                std::string::npos)
          << line;
    }
    if (row.expect == Expect::GOOD) {
      expect_good_backup(r);
    } else {
      expect_nothing_left(r, "i-00000001", VM1_UUID);
      const fusioncompute::VM_Progress_Info pr = progress(r.def_id, VM1_UUID);
      if (std::string(row.name) == "resource never ready")
        EXPECT_EQ(pr.state, VM_Job_Progress::STATE_PENDING);
      else
        EXPECT_EQ(pr.state, VM_Job_Progress::STATE_FAILED);
      EXPECT_EQ(r.state_at_return, pr.state) << "the final state was written after the answer";
    }
  }
}

} // namespace
} // namespace servant_test

namespace servant_test {
namespace {

// Writes a chunk image of the set `set_uuid` (one 4 KiB range) at `path` below the pool folder;
// empty, or why it could not.
std::string write_chunk_image(const std::string& pool, const std::string& path, const char* set_uuid)
{
  unsigned char uuid[16];
  if (uuid_string_to_binary(set_uuid, uuid) != 0)
    return "not a uuid";
  Client_IO_Ex io;
  if (!io.connect(pool, Client_IO_Base::Options()) || !io.open(path, Client_IO::OPEN_WRITE, 0, 0))
    return io.error_text();
  Image_Block_Writer w(&io);
  std::vector<char> buf(4096, 'k');
  w.add_blocks({Block(0, 4096)});
  const bool ok = w.init(512, 4096, 1, 0) && w.write_superblock(uuid, uuid, 0, nullptr, 0) &&
                  w.write_blocks(nullptr,
                                 [&](void*& out, std::uint32_t len, std::int64_t) -> ssize_t {
                                   out = buf.data();
                                   return static_cast<ssize_t>(len);
                                 }) &&
                  io.close();
  return ok ? std::string() : std::string("write: ") + io.error_text();
}

// What a run killed outright recorded and left: the next backup of the VM removes the snapshot
// and the image of a set that was never committed, but only where the image's header names that
// set; it keeps an image that a committed set names (by its set, or by its path when another
// run recorded the path), and leaves no record behind.
TEST_F(VM_Backup_Test, NextBackupRemovesWhatAKilledRunLeftAndKeepsWhatASetNames)
{
  const Run first = run(params(VM1, false), VM1_UUID);
  ASSERT_TRUE(first.ok) << all_log_text();
  const std::vector<FusionCompute_Backup_Set> sets = sets_of(VM1_UUID);
  const FusionCompute_Backup_Set* const set = find_set(sets, first.bset_uuid);
  ASSERT_NE(set, nullptr);
  ASSERT_FALSE(set->pieces.empty());
  // Locations in the pool (the folder below the pool's root that pool_url_ names).
  const std::string pool_url = params(VM1, false).pool_url_;
  const std::string kept_image = set->uri.substr(set->uri.find('/') + 1) + "/" + set->pieces[0].path;
  ASSERT_TRUE(std::filesystem::exists(pool_url + "/" + kept_image));

  // The killed run's snapshot, and an image it published before it died.
  fusioncompute::FusionCompute_VCenter vc;
  ASSERT_EQ(login(vc), 0);
  fusioncompute::FusionCompute_VM vm;
  ASSERT_TRUE(vc.get_vm(VM1, vm));
  fusioncompute::Snapshot_Manager mgr(vc.vrm(), nullptr);
  // The catalog outlives each test's simulator, whose snapshot ids start again: the killed
  // run's snapshot must be one that no earlier set names.
  std::set<std::string> named;
  for (const FusionCompute_Backup_Set& s : sets)
    named.insert(s.snapshot_urn);
  std::string snapshot;
  for (int i = 0; i < 64 && snapshot.empty(); ++i) {
    ASSERT_TRUE(mgr.create(vm, 60, nullptr));
    const std::shared_ptr<fusioncompute::VM_Snapshot> made = vm.snapshot().lock();
    if (named.count(made->urn) == 0)
      snapshot = made->uri;
    else
      ASSERT_TRUE(mgr.del(*made, 60));
  }
  ASSERT_FALSE(snapshot.empty());
  const std::string vm_id = VM1.substr(VM1.rfind('/') + 1);
  ASSERT_EQ(snapshots_of(vm_id), 1u);
  const char* const never_committed = "5e000000-0000-4000-8000-0000000000a1";
  const char* const someone_else = "5e000000-0000-4000-8000-0000000000b2";
  const std::string orphan = "killed-def/killed-act/vol/0.zst";
  const std::string not_its_own = "killed-def/killed-act/vol/1.zst";  // its header: another set
  ASSERT_EQ(write_chunk_image(pool_url, orphan, never_committed), "");
  ASSERT_EQ(write_chunk_image(pool_url, not_its_own, someone_else), "");
  const std::string vrm = fusioncompute::vrm_identity(params(VM1, false).vrm_info_);
  {
    fusioncompute::Run_Journal killed;
    ASSERT_TRUE(killed.open(VM1_UUID, "killed-def", vrm, "4F1E2D3C"));
    ASSERT_TRUE(killed.add(fusioncompute::Run_Journal::SNAPSHOT, snapshot));
    ASSERT_TRUE(killed.add(fusioncompute::Run_Journal::IMAGE, orphan, pool_url + "|" + never_committed));
    ASSERT_TRUE(killed.add(fusioncompute::Run_Journal::IMAGE, not_its_own, pool_url + "|" + never_committed));
    ASSERT_TRUE(killed.add(fusioncompute::Run_Journal::IMAGE, kept_image, pool_url + "|" + set->uuid));
    killed.close();  // things outstanding: the file stays, as a kill leaves it
  }
  // A run that was handed the committed run's id, recorded a path of the committed set for its
  // own set and stored its image there (as a backup could before it refused to publish over
  // another set's piece): the header names the recorded set, so only the committed set naming
  // the place keeps the image.
  ASSERT_GE(set->pieces.size(), 2u);
  const std::string reused_image = set->uri.substr(set->uri.find('/') + 1) + "/" + set->pieces[1].path;
  ASSERT_TRUE(std::filesystem::remove(pool_url + "/" + reused_image));
  ASSERT_EQ(write_chunk_image(pool_url, reused_image, never_committed), "");
  {
    fusioncompute::Run_Journal reused;
    ASSERT_TRUE(reused.open(VM1_UUID, "reused-def", vrm, "4F1E2D3C"));
    ASSERT_TRUE(reused.add(fusioncompute::Run_Journal::IMAGE, reused_image,
                           pool_url + "|" + never_committed));
    reused.close();
  }
  ASSERT_EQ(fusioncompute::Run_Journal::left_runs(VM1_UUID).size(), 2u);

  const Run next = run(params(VM1, false), VM1_UUID);
  ASSERT_TRUE(next.ok) << all_log_text();
  EXPECT_EQ(snapshots_of(vm_id), 0u) << "the killed run's snapshot stayed\n" << all_log_text();
  EXPECT_FALSE(std::filesystem::exists(pool_url + "/" + orphan)) << "an image no set names stayed";
  EXPECT_TRUE(std::filesystem::exists(pool_url + "/" + not_its_own)) << "an image of another set went";
  EXPECT_TRUE(std::filesystem::exists(pool_url + "/" + kept_image)) << "a committed set's image went";
  EXPECT_TRUE(std::filesystem::exists(pool_url + "/" + reused_image))
      << "an image at a place a committed set names went";
  EXPECT_EQ(live_resources(), 0u);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(fusioncompute::vm_state_folder(VM1_UUID, false) + "/runs", ec))
      << "a run record stayed";
}

// A chunk's place in the pool holds an image before the chunk is stored: this run's own earlier
// attempt at the piece is replaced when the job asks for "overwrite" (and refused without it);
// another set's image is never replaced, the chunk is not tried again, and the failed run
// removes nothing of it.
TEST_F(VM_Backup_Test, AChunkReplacesOnlyItsOwnEarlierImage)
{
  const std::vector<std::string> vols = vm1_volume_uuids();
  ASSERT_EQ(vols.size(), 2u);
  const char* const other_set = "5e000000-0000-4000-8000-0000000000c3";
  const struct {
    const char* name;
    bool own;
    bool overwrite;
    const char* log_text;  // null: the backup succeeds
  } rows[] = {
      {"its own earlier attempt, overwrite", true, true, nullptr},
      {"its own earlier attempt, no overwrite", true, false, "Image exists already"},
      {"another set's image, overwrite", false, true,
       "holds a piece of the backup set 5e000000-0000-4000-8000-0000000000c3, which no backup "
       "replaces"},
  };
  const auto bytes_of = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    std::filesystem::remove_all(pool_dir_);
    std::filesystem::create_directories(pool_dir_);
    VM_Backup_Param p = params(VM1, false);
    p.io_opts_.overwrite = row.overwrite;
    const std::string pool = p.pool_url_;
    const std::string place = p.def_id_ + "/" + p.activity_id_ + "/" + VM1_UUID + "/" + vols[0] + "/0.zst";
    Run r;
    r.def_id = p.def_id_;
    make_job_files(p.def_id_, VM1_UUID);
    {
      VM_Backup b(std::move(p));
      r.bset_uuid = b.bset_uuid_string();
      ASSERT_EQ(write_chunk_image(pool, place, row.own ? r.bset_uuid.c_str() : other_set), "");
      const std::string before = bytes_of(pool + "/" + place);
      r.ok = b.backup(r.result);
      r.state_at_return = progress(r.def_id, VM1_UUID).state;
      if (row.log_text == nullptr) {
        EXPECT_TRUE(bytes_of(pool + "/" + place) != before) << "the earlier attempt stayed";
        expect_good_backup(r);
        continue;
      }
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(find_set(sets_of(VM1_UUID), r.bset_uuid), nullptr);
      const std::string log = all_log_text();
      const std::size_t at = log.find(row.log_text);
      EXPECT_NE(at, std::string::npos) << log;
      if (row.own)
        continue;
      EXPECT_EQ(log.find(row.log_text, at + 1), std::string::npos) << "tried again\n" << log;
      EXPECT_TRUE(bytes_of(pool + "/" + place) == before) << "another set's image was written over";
      const std::vector<std::string> files = pool_files();
      ASSERT_EQ(files.size(), 1u) << "the failed run left images of its own";
      EXPECT_NE(files[0].find(place), std::string::npos) << files[0];
      EXPECT_EQ(snapshots_of("i-00000001"), 0u);
      EXPECT_EQ(live_resources(), 0u);
    }
  }
}

} // namespace
} // namespace servant_test

namespace servant_test {
namespace {

std::string file_bytes(const std::string& path)
{
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// What writers killed on a pool without O_TMPFILE (or before their rename) left beside recorded
// images: the next backup of the VM removes the temporary files of a recorded image's name in
// its folder whose header names the run's set, and those cut before their header is whole
// unless a committed set has pieces in that folder; it leaves every other file, removes the
// run's folders once they are empty, and keeps the record of a file it cannot read.
TEST_F(VM_Backup_Test, NextBackupRemovesWhatAKilledWriterLeftBesideItsImageAndOnlyThat)
{
  const Run first = run(params(VM1, false), VM1_UUID);
  ASSERT_TRUE(first.ok) << all_log_text();
  const std::vector<FusionCompute_Backup_Set> sets = sets_of(VM1_UUID);
  const FusionCompute_Backup_Set* const set = find_set(sets, first.bset_uuid);
  ASSERT_NE(set, nullptr);
  ASSERT_FALSE(set->pieces.empty());
  const std::string pool_url = params(VM1, false).pool_url_;
  const std::string committed = set->uri.substr(set->uri.find('/') + 1) + "/" + set->pieces[0].path;
  const std::string committed_dir = committed.substr(0, committed.rfind('/') + 1);
  const std::string committed_name = committed.substr(committed.rfind('/') + 1);

  const char* const killed_set = "5e000000-0000-4000-8000-0000000000c3";
  ASSERT_EQ(write_chunk_image(pool_url, "scratch/own.zst", killed_set), "");
  ASSERT_EQ(write_chunk_image(pool_url, "scratch/else.zst", "5e000000-0000-4000-8000-0000000000d4"), "");
  const std::string own = file_bytes(pool_url + "/scratch/own.zst");
  const std::string other = file_bytes(pool_url + "/scratch/else.zst");
  ASSERT_GT(own.size(), 200u);
  std::filesystem::remove_all(pool_url + "/scratch");
  std::string damaged = own;
  damaged[60] ^= 1;

  const std::string k = "killed-def/run-k/vol/";
  const struct File {
    std::string path;
    std::string bytes;
    bool stays;
  } files[] = {
      {k + ".0.zst.AbC123", own.substr(0, 200), false},  // its header whole, the rest cut
      {k + ".0.zst.4242-7", own, false},                 // killed between naming and renaming
      {k + ".1.zst.Zz0000", "", false},                  // killed before its header was written
      {k + ".1.zst.Qq1111", other, true},                // another set's
      {k + ".0.zst.Xx2222", "not an image", true},       // no chunk image
      {k + ".0.zst.short", own, true},                   // not a temporary name
      {k + ".2.zst.AbC123", own, true},                  // of an image the run never recorded
      {"killed-def/run-k/other/.0.zst.AbC123", own, true},  // in another folder
      {"killed-def/run-d/vol/.0.zst.AbC123", damaged, true},  // does not read: kept, with its record
      {committed_dir + "." + committed_name + ".Cut000", "", true},  // cut, where a set's pieces lie
      {committed_dir + "." + committed_name + ".Own000", own, false},
      {"killed-def/run-e/vol/.0.zst.AbC123", "", false},  // the last thing in its folders
  };
  for (const File& f : files) {
    const std::filesystem::path at = pool_url + "/" + f.path;
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary) << f.bytes;
  }
  const std::string vrm = fusioncompute::vrm_identity(params(VM1, false).vrm_info_);
  {
    fusioncompute::Run_Journal killed;
    ASSERT_TRUE(killed.open(VM1_UUID, "killed-def", vrm, "4F1E2D3C"));
    for (const std::string& image : {k + "0.zst", k + "1.zst", std::string("killed-def/run-d/vol/0.zst"),
                                     std::string("killed-def/run-e/vol/0.zst"), committed})
      ASSERT_TRUE(killed.add(fusioncompute::Run_Journal::IMAGE, image, pool_url + "|" + killed_set));
    killed.close();  // things outstanding: the file stays, as a kill leaves it
  }

  const Run next = run(params(VM1, false), VM1_UUID);
  ASSERT_TRUE(next.ok) << all_log_text();
  for (const File& f : files)
    EXPECT_EQ(std::filesystem::exists(pool_url + "/" + f.path), f.stays) << f.path << "\n" << all_log_text();
  EXPECT_FALSE(std::filesystem::exists(pool_url + "/killed-def/run-e")) << "the run's empty folders stayed";
  EXPECT_TRUE(std::filesystem::exists(pool_url + "/" + committed)) << "a committed set's image went";
  std::vector<std::string> outstanding;
  for (const std::unique_ptr<fusioncompute::Run_Journal>& j : fusioncompute::Run_Journal::left_runs(VM1_UUID)) {
    for (const fusioncompute::Run_Journal::Entry& e : j->outstanding()) {
      outstanding.push_back(e.value);
      j->done(e.kind.c_str(), e.value);  // for the tests after this one
    }
    j->close();
  }
  EXPECT_EQ(outstanding, std::vector<std::string>{"killed-def/run-d/vol/0.zst"});
}

} // namespace
} // namespace servant_test
