// One backup job definition as a schedule runs it: the same definition started again and again
// (full, then incremental) with the disks written in between, on NFS, DSWare and FusionOne disks.
// Every point restores to the disk's bytes at its time, also after a later run of the definition
// failed at its catalog commit or was handed a run id that an earlier run used; a piece of
// another set is never replayed.
#include "fault_matrix.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace faults_test {
namespace {

const char* const SOURCE = "res-one";
const char* const OPTIONS = R"({"channels": 2, "sock_connect_timeout": 3, "sock_send_timeout": 3,
    "sock_recv_timeout": 3, "retry_max_retries": 1, "retry_max_internal": 1,
    "max_waiting_timeout": 20})";

const std::vector<Cell> cells = {
    {"onedef-nfs", Kind::backup, Expect::succeeds},
    {"onedef-dsware", Kind::backup, Expect::succeeds, {}, {}, {}, Act::none, "", true},
    {"onedef-f1", Kind::backup, Expect::succeeds, {}, {}, {}, Act::none, "", false, true},
    {"swap-nfs", Kind::backup, Expect::succeeds},
    {"swap-f1", Kind::backup, Expect::succeeds, {}, {}, {}, Act::none, "", false, true},
};

// A restore point of one VM: the set and the disk's digest when it was taken.
struct Point {
  std::string cell;
  FusionCompute_Backup_Set set;
  std::string digest;
};

// The run id a set's pieces lie under: each piece's path is
// "<run id>/<vm uuid>/<volume uuid>/<n><suffix>" below the set's "<host>/<def id>".
std::string run_of(const FusionCompute_Backup_Set& set)
{
  if (set.pieces.empty())
    return std::string();
  const std::string& path = set.pieces[0].path;
  return path.substr(0, path.find('/'));
}

// Every regular file below the pool folder.
std::set<std::string> pool_files(const std::string& pool)
{
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(pool, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    if (it->is_regular_file())
      out.insert(it->path().string());
  }
  return out;
}

class One_Definition_Test : public Fault_Matrix_Test {
protected:
  static void SetUpTestSuite() { start_matrix({&cells}); }

  void SetUp() override
  {
    Fault_Matrix_Test::SetUp();
    if (!world().has_ceph())
      GTEST_SKIP() << "FusionOne disks need Ceph: " << world().no_ceph_reason();
  }

  // The definition `id` backing up these cells' VMs, as a run of `subtype`.
  static std::string backup_definition(const std::string& id, const std::vector<std::string>& names,
                                       const std::string& subtype)
  {
    std::string entries;
    for (const std::string& n : names)
      entries += std::string(entries.empty() ? "" : ",") +
                 R"({"type": "VirtualMachine", "name": ")" + n + R"(", "url": ")" +
                 url("/vms/" + vm_id(n)) + R"("})";
    const std::string source =
        std::string(R"({"id": ")") + SOURCE + R"(", "entries": [)" + entries + "]}";
    return definition(id, "backup", source, OPTIONS, 1, std::string(), subtype);
  }

  // A restore job of these points, each into a new VM named "<cell>-<n>" (n: its index).
  static std::string restore_definition(const std::string& id, const std::vector<Point>& points)
  {
    std::string entries;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const std::string& name = points[i].cell;
      entries += std::string(entries.empty() ? "" : ",") + R"({"source": {"vm_name": ")" + name +
                 R"(", "vm_uri": "/service/sites/)" + SITE + "/vms/" + vm_id(name) +
                 R"(", "vm_uuid": ")" + vm_uuid(name) + R"("}, "options": {"location_urn": "urn:sites:)" +
                 SITE + R"(:clusters:c1", "restore_timepoint": ")" +
                 std::to_string(points[i].set.end_time) + R"(", "restore_vm_name": ")" +
                 target_of(points, i) + R"(", "restore_vm_uri": ""}})";
    }
    const std::string source =
        std::string(R"({"id": ")") + SOURCE + R"(", "entries": [)" + entries + "]}";
    return definition(id, "restore", source, OPTIONS, 1);
  }

  static std::string target_of(const std::vector<Point>& points, std::size_t i)
  {
    return points[i].cell + "-" + std::to_string(i);
  }

  // Returns once the clock has passed `end`: a restore names its point by the second its set
  // ended in, so no two points of a VM may share one.
  static void after_second(std::uint32_t end)
  {
    for (int i = 0; i < 400 && static_cast<std::uint32_t>(std::time(nullptr)) <= end; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // 4 s: a hang guard only
  }

  // Runs the definition once (it must succeed) and returns each VM's new point.
  std::vector<Point> back_up(const std::string& id, const std::vector<std::string>& names,
                             const std::string& subtype)
  {
    std::vector<Point> out;
    std::vector<std::size_t> before;
    for (const std::string& n : names)
      before.push_back(sets_of(vm_uuid(n), SOURCE).size());
    Agent_Run run({"run-job", backup_definition(id, names, subtype)});
    EXPECT_EQ(run.wait(300), 0) << run.report();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::vector<FusionCompute_Backup_Set> sets = sets_of(vm_uuid(names[i]), SOURCE);
      EXPECT_EQ(sets.size(), before[i] + 1) << names[i];
      if (sets.size() != before[i] + 1)
        continue;
      out.push_back({names[i], sets.back(), disk_digest(volume_of_(vm_id(names[i])))});
      for (const Backup_Piece& p : sets.back().pieces)
        committed_.insert(pool_dir_ + "/" + sets.back().uri + "/" + p.path);
    }
    return out;
  }

  // Writes new bytes into each VM's disk: a 64 KiB range whose place and bytes depend on `round`.
  static void write_disks(const std::vector<std::string>& names, int round)
  {
    for (const std::string& n : names)
      ASSERT_TRUE(world().write_disk(volume_of_(vm_id(n)), static_cast<std::uint64_t>(round) << 20,
                                     std::string(64 << 10, static_cast<char>('a' + round))));
  }

  static std::uint32_t last_end(const std::vector<Point>& points)
  {
    std::uint32_t end = 0;
    for (const Point& p : points)
      end = std::max(end, p.set.end_time);
    return end;
  }
};

TEST_F(One_Definition_Test, a_job_run_again_and_again_keeps_every_point_exact)
{
  const std::vector<std::string> names = {"onedef-nfs", "onedef-dsware", "onedef-f1"};
  const std::string def = "onedef";
  std::vector<Point> points = back_up(def, names, "full");
  ASSERT_EQ(points.size(), names.size());
  write_disks(names, 3);
  ASSERT_FALSE(HasFatalFailure());
  after_second(last_end(points));
  const std::vector<Point> second = back_up(def, names, "incremental");
  ASSERT_EQ(second.size(), names.size());
  // Each run lies in a folder of its own.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_NE(run_of(points[i].set), run_of(second[i].set)) << names[i];
    EXPECT_NE(points[i].digest, second[i].digest) << names[i] << ": the disk was not written";
  }
  points.insert(points.end(), second.begin(), second.end());

  // A third run writes its pieces and fails at the catalog commit: it removes what it wrote,
  // and only that.
  write_disks(names, 5);
  ASSERT_FALSE(HasFatalFailure());
  {
    Agent_Run failed({"run-job", backup_definition(def, names, "incremental")},
                     {"FC_TEST_CATALOG_FAULT=commit,count=0"});
    EXPECT_EQ(failed.wait(300), 1) << failed.report();
    EXPECT_NE(failed.err().find("Failed to commit backup catalog for VM"), std::string::npos)
        << failed.report();
    EXPECT_NE(failed.err().find("of the failed backup of VM"), std::string::npos)
        << "the failed run wrote no piece to remove\n" << failed.report();
    for (const std::string& n : names)
      EXPECT_EQ(sets_of(vm_uuid(n), SOURCE).size(), 2u) << n;
  }
  check_pool_();
  for (const std::string& path : committed_)
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << "a committed piece is gone: " << path;

  // A run handed the id of the last run writes nothing: its folder holds that run's pieces.
  {
    const std::set<std::string> files = pool_files(pool_dir_);
    const std::set<std::string> snapshots = ids_of("snapshots");
    Agent_Run reused({"run-job", backup_definition(def, names, "incremental")},
                     {"FC_TEST_RUN_ID=" + run_of(second[0].set)});
    EXPECT_EQ(reused.wait(300), 1) << reused.report();
    for (const Point& p : second) {
      const std::string folder = def + "/" + run_of(p.set) + "/";
      EXPECT_NE(reused.err().find("the pieces folder '" + folder), std::string::npos) << reused.report();
      EXPECT_NE(reused.err().find("holds pieces of the committed backup set " + p.set.name + "(" +
                                  p.set.uuid + ")"),
                std::string::npos)
          << reused.report();
    }
    EXPECT_EQ(pool_files(pool_dir_), files) << "the refused run touched the pool";
    EXPECT_EQ(ids_of("snapshots"), snapshots) << "the refused run made a snapshot";
    for (const std::string& n : names)
      EXPECT_EQ(sets_of(vm_uuid(n), SOURCE).size(), 2u) << n;
  }

  // Every point, into a new VM, holds the disk's bytes at its time.
  Agent_Run restore({"run-job", restore_definition("onedef-restore", points)});
  ASSERT_EQ(restore.wait(600), 0) << restore.report();
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::string made = volume_of_vm_named(target_of(points, i));
    ASSERT_FALSE(made.empty()) << target_of(points, i);
    EXPECT_EQ(disk_digest(made), points[i].digest)
        << target_of(points, i) << ": point of set " << points[i].set.uuid;
  }
  EXPECT_TRUE(live_servants().empty());
}

TEST_F(One_Definition_Test, a_piece_of_another_set_is_never_replayed)
{
  const std::vector<std::string> names = {"swap-nfs", "swap-f1"};
  const std::vector<Point> first = back_up("swap", names, "full");
  ASSERT_EQ(first.size(), names.size());
  write_disks(names, 7);
  ASSERT_FALSE(HasFatalFailure());
  after_second(last_end(first));
  const std::vector<Point> second = back_up("swap", names, "full");
  ASSERT_EQ(second.size(), names.size());

  // The first set's first piece of each disk is replaced by the second set's.
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_FALSE(first[i].set.pieces.empty());
    ASSERT_FALSE(second[i].set.pieces.empty());
    const std::string to = pool_dir_ + "/" + first[i].set.uri + "/" + first[i].set.pieces[0].path;
    const std::string from = pool_dir_ + "/" + second[i].set.uri + "/" + second[i].set.pieces[0].path;
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  Agent_Run restore({"run-job", restore_definition("swap-restore", first)});
  EXPECT_EQ(restore.wait(600), 1) << restore.report();
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string piece = first[i].set.uri + "/" + first[i].set.pieces[0].path;
    EXPECT_NE(restore.err().find("The piece '" + piece + "' belongs to backup set " +
                                 second[i].set.uuid + ", not to backup set " + first[i].set.uuid),
              std::string::npos)
        << restore.report();
    EXPECT_EQ(volume_of_vm_named(target_of(first, i)), "") << "a failed restore left its VM";
  }
  EXPECT_TRUE(live_servants().empty());
}

} // namespace
} // namespace faults_test
