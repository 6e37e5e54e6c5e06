// A restore checks every piece it will replay before it writes to the VM: a piece of the second
// disk in the last set of the chain that is missing, another set's or cut short fails the restore
// with its reason naming the piece, and no disk is written (their digests over an existing VM,
// no CNA write into a new one).
#include "vm_restore_fixture.h"

#include "backup/fusioncompute/agent/servant/first_error_log.h"
#include "platform/json/json_dump.h"
#include "testbed/fixtures/disk_digest.h"
#include "testbed/fixtures/kept_file.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace servant_test {
namespace {

namespace fs = std::filesystem;

// CNA operations that write a disk (testbed/cna_server/cna_wire.h).
constexpr std::uint16_t CNA_WRITE = 4;
constexpr std::uint16_t CNA_WRITE_ZERO = 5;

const FusionCompute_Backup_Set* set_named(const std::vector<FusionCompute_Backup_Set>& sets,
                                          const std::string& uuid)
{
  for (const FusionCompute_Backup_Set& s : sets)
    if (s.uuid == uuid)
      return &s;
  return nullptr;
}

const Backup_Piece* piece_of(const FusionCompute_Backup_Set& set, const std::string& volume_uuid)
{
  for (const Backup_Piece& p : set.pieces)
    if (p.object == volume_uuid)
      return &p;
  return nullptr;
}

// A restore whose catalog answer may be rewritten before it is read, and that counts the client
// IOs it makes (one per look at a piece, and per chunk run), calling a hook at each.
class Watched_Restore : public VM_Restore {
public:
  Watched_Restore(VM_Restore_Param&& p, std::function<void(json_spirit::Array&)> rewrite,
                  std::function<void()> on_io)
    : VM_Restore(std::move(p)), rewrite_(std::move(rewrite)), on_io_(std::move(on_io))
  {
  }
  std::unique_ptr<Client_IO_Ex> make_io(const std::string& pool_uuid) override
  {
    ++ios_;
    if (on_io_)
      on_io_();
    return VM_Restore::make_io(pool_uuid);
  }
  int ios() const { return ios_; }

protected:
  bool query_catalog(const json_spirit::Object& query, json_spirit::Value& out) override
  {
    if (!VM_Restore::query_catalog(query, out))
      return false;
    if (rewrite_ && out.type() == json_spirit::array_type)
      rewrite_(out.get_array());
    return true;
  }

private:
  std::function<void(json_spirit::Array&)> rewrite_;
  std::function<void()> on_io_;
  std::atomic<int> ios_{0};
};

TEST_F(VM_Restore_Test, APieceOfTheSecondDiskThatDoesNotCheckFailsTheRestoreBeforeAnyWrite)
{
  const std::string res = "res-pieces";
  const Point full = backup(res, JOB_DEFINITION_SUBTYPE_FULL);
  write_random("vol1", 60ull << 20, 5000, 31);
  write_random("vol2", 200ull << 20, 4096, 32);
  const Point inc = backup(res, JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  const std::vector<FusionCompute_Backup_Set> sets = sets_of(VM1_UUID);
  const FusionCompute_Backup_Set* const full_set = set_named(sets, full.set_uuid);
  const FusionCompute_Backup_Set* const inc_set = set_named(sets, inc.set_uuid);
  ASSERT_NE(full_set, nullptr);
  ASSERT_NE(inc_set, nullptr);
  std::string vol2;
  for (const auto& id : vm1_volume_ids())
    if (id.second == "vol2")
      vol2 = id.first;
  const FusionCompute_Backup_Set::Volume* const disk = inc_set->get_volume(vol2);
  ASSERT_NE(disk, nullptr);
  // The second disk's piece of the last set replayed, and another set's piece of that disk.
  const Backup_Piece* const piece = piece_of(*inc_set, vol2);
  const Backup_Piece* const other = piece_of(*full_set, vol2);
  ASSERT_NE(piece, nullptr);
  ASSERT_NE(other, nullptr);
  const std::string in_pool = inc_set->uri + "/" + piece->path;
  const std::string file = pool_dir_ + "/" + in_pool;
  const testbed::Kept_File kept(file, pool_dir_ + "-kept-piece");
  ASSERT_TRUE(kept.ok());

  // The catalog's last set says the second disk held 0 GiB: the piece's ranges lie past its end.
  const auto shrink_disk = [&](json_spirit::Array& sets) {
    for (json_spirit::Value& set : sets)
      if (set.get_obj().at("uuid").get_str() == inc.set_uuid)
        for (json_spirit::Value& v : set.get_obj().at("volumes").get_array())
          if (v.get_obj().at("uuid").get_str() == vol2)
            v.get_obj()["quantity"] = 0;
  };
  struct Row {
    const char* name;
    std::function<void()> spoil;
    std::function<void(json_spirit::Array&)> rewrite;
    std::string why;
    bool original;
  };
  const std::vector<Row> rows = {
    {"missing", [&] { fs::remove(file); }, nullptr, "is missing from the storage pool pool-1", true},
    {"another set's piece in its place",
     [&] {
       fs::copy_file(pool_dir_ + "/" + full_set->uri + "/" + other->path, file,
                     fs::copy_options::overwrite_existing);
     },
     nullptr, "belongs to backup set " + full.set_uuid + ", not to backup set " + inc.set_uuid, true},
    {"cut short", [&] { fs::resize_file(file, fs::file_size(file) - 100); }, nullptr,
     "is cut short or damaged", true},
    {"a range past the end of its disk", [] {}, shrink_disk, "holds the range [", true},
    {"missing, into a new VM", [&] { fs::remove(file); }, nullptr,
     "is missing from the storage pool", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(kept.put_back());
    row.spoil();
    std::string uri = VM1;
    std::map<std::string, std::string> before;
    if (row.original) {
      scribble_over_vm1();
      for (const auto& f : disk_files(VM1))
        before[f.first] = testbed::disk_digest(f.second);
    } else {
      uri = create_vm(inc.set_uuid);
      ASSERT_FALSE(uri.empty());
    }
    log_.clear();
    plain_->clear_requests();
    VM_Restore_Param p = restore_params(res, inc.set_uuid, uri, row.original);
    // One disk after the other: the first disk would be written whole before the second's
    // piece is read.
    p.parallelism_.disks_per_vm = 1;
    make_restore_job_files(p);
    const std::string def_id = p.def_id_;
    Watched_Restore restore(std::move(p), row.rewrite, nullptr);
    Restore_Run r;
    std::string reason;
    {
      // As the servant's handler installs it: for the run, once the VM's job is made.
      fusioncompute::First_Error_Log reasons;
      r = run_restore(restore, def_id);
      reason = reasons.first();
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(member(r.result, "code"), 1);
    EXPECT_EQ(json_spirit::object_get_value(r.result.get_obj(), "disks_written"), nullptr)
      << json_spirit::write(r.result);
    for (const std::string& said :
         {"The piece '" + in_pool + "' " + row.why, "of the disk " + disk->name + "(" + vol2 + ")",
          "in the backup set " + inc_set->name + "(" + inc.set_uuid + ")",
          std::string("Nothing was written to the VM.")})
      EXPECT_NE(reason.find(said), std::string::npos) << said << "\nthe reason: " << reason;
    if (row.rewrite) {
      EXPECT_NE(reason.find("past the end of its disk at 0 bytes"), std::string::npos) << reason;
    }
    EXPECT_FALSE(log_.contains("trying again")) << "a piece that does not check was read again";
    EXPECT_EQ(plain_->request_count(CNA_WRITE) + plain_->request_count(CNA_WRITE_ZERO), 0u)
      << "a disk was written";
    if (row.original) {
      for (const auto& f : disk_files(VM1)) {
        const auto b = before.find(f.first);
        if (b != before.end()) {
          EXPECT_EQ(testbed::disk_digest(f.second), b->second) << "the disk " << f.first << " changed";
        }
      }
    } else {
      EXPECT_FALSE(vm_exists(uri)) << "the created VM was left";
    }
    EXPECT_EQ(live_resources(), 0u);
  }
}

// A stop between two pieces ends the check: no further piece is looked at, nothing is written.
TEST_F(VM_Restore_Test, AStopWhileThePiecesAreCheckedEndsTheRestoreBeforeAnyWrite)
{
  const std::string res = "res-pieces-stop";
  const Point full = backup(res, JOB_DEFINITION_SUBTYPE_FULL);
  const std::vector<FusionCompute_Backup_Set> sets = sets_of(VM1_UUID);
  const FusionCompute_Backup_Set* const set = set_named(sets, full.set_uuid);
  ASSERT_NE(set, nullptr);
  ASSERT_GE(set->pieces.size(), 2u);
  scribble_over_vm1();
  std::map<std::string, std::string> before;
  for (const auto& f : disk_files(VM1))
    before[f.first] = testbed::disk_digest(f.second);
  log_.clear();
  plain_->clear_requests();
  VM_Restore_Param p = restore_params(res, full.set_uuid, VM1, true);
  make_restore_job_files(p);
  const std::string def_id = p.def_id_;
  // The job is canceled as the first piece is looked at.
  bool canceled = false;
  Watched_Restore restore(std::move(p), nullptr, [&] {
    if (!canceled)
      set_job_state(def_id, JOB_STATE_CANCELING);
    canceled = true;
  });
  const Restore_Run r = run_restore(restore, def_id);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(member(r.result, "code"), 1);
  EXPECT_TRUE(log_.contains("was stopped while it checked its pieces; nothing was written to the VM"))
    << all_log_text();
  EXPECT_EQ(restore.ios(), 1) << "a piece was looked at after the stop";
  EXPECT_EQ(plain_->request_count(CNA_WRITE) + plain_->request_count(CNA_WRITE_ZERO), 0u)
    << "a disk was written";
  for (const auto& f : disk_files(VM1)) {
    const auto b = before.find(f.first);
    if (b != before.end()) {
      EXPECT_EQ(testbed::disk_digest(f.second), b->second) << "the disk " << f.first << " changed";
    }
  }
  EXPECT_EQ(live_resources(), 0u);
}

} // namespace
} // namespace servant_test
