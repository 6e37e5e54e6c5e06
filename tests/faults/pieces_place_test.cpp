// A run's pieces lie at "<def>/<run>/<vm uuid>/<volume uuid>": every VM of a run has a place of
// its own. Two VMs of one job that share a volume each back it up into their own sets, full,
// incremental and cumulative, on NFS and DSWare disks, and every point of both restores exact;
// when one of them fails, the other still succeeds and nothing claims a backup that was not
// made. A run handed an id that an earlier run used, on a VM that now has a volume of another
// VM's set, neither replaces nor removes that set's pieces (also when it fails at its commit).
#include "fault_matrix.h"

#include "backup/json_spirit/json_extract.h"
#include "platform/json/json_dump.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace faults_test {
namespace {

const char* const SOURCE = "res-place";
const char* const OPTIONS = R"({"channels": 2, "sock_connect_timeout": 3, "sock_send_timeout": 3,
    "sock_recv_timeout": 3, "retry_max_retries": 1, "retry_max_internal": 1,
    "max_waiting_timeout": 20})";

const std::vector<Cell> cells = {
    {"place-owner", Kind::backup, Expect::succeeds},
    {"place-taker", Kind::backup, Expect::succeeds},
    // Each pair: the first VM's disk is attached to the second as well.
    {"share-first", Kind::backup, Expect::succeeds},
    {"share-second", Kind::backup, Expect::succeeds},
    {"share-ds-first", Kind::backup, Expect::succeeds, {}, {}, {}, Act::none, "", true},
    {"share-ds-second", Kind::backup, Expect::succeeds, {}, {}, {}, Act::none, "", true},
};

std::string text(const json_spirit::Value& v, const char* key)
{
  if (v.type() != json_spirit::obj_type)
    return std::string();
  return json_spirit::object_get_or_default(v.get_obj(), key, "");
}

std::string bytes_of(const std::string& path)
{
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class Pieces_Place_Test : public Fault_Matrix_Test {
protected:
  static void SetUpTestSuite() { start_matrix({&cells}); }

  // A restore point of one VM: its set and each disk's digest (by volume uuid) when it was taken.
  struct Point {
    std::string cell;
    FusionCompute_Backup_Set set;
    std::map<std::string, std::string> digests;
  };

  static std::string backup_definition(const std::string& id, const std::vector<std::string>& names,
                                       const std::string& subtype = "full")
  {
    std::string entries;
    for (const std::string& n : names)
      entries += std::string(entries.empty() ? "" : ",") +
                 R"({"type": "VirtualMachine", "name": ")" + n + R"(", "url": ")" +
                 url("/vms/" + vm_id(n)) + R"("})";
    return definition(id, "backup",
                      std::string(R"({"id": ")") + SOURCE + R"(", "entries": [)" + entries + "]}",
                      OPTIONS, 1, std::string(), subtype);
  }

  // The simulator's volumes of a VM (created ones too, by name): id -> (uuid, name).
  static std::map<std::string, std::pair<std::string, std::string>> volumes_of(const std::string& vm_name)
  {
    std::map<std::string, std::pair<std::string, std::string>> out;
    const json_spirit::Object state = sim_state();
    std::set<std::string> ids;
    for (const json_spirit::Value& v : state.at("vms").get_array())
      if (text(v, "name") == vm_name)
        for (const json_spirit::Value& id : v.get_obj().at("volumes").get_array())
          ids.insert(id.get_str());
    for (const json_spirit::Value& v : state.at("volumes").get_array())
      if (ids.count(text(v, "id")) != 0)
        out[text(v, "id")] = {text(v, "uuid"), text(v, "name")};
    return out;
  }

  // The VM's disks' digests now, by volume uuid.
  static std::map<std::string, std::string> disk_digests(const std::string& cell)
  {
    std::map<std::string, std::string> out;
    for (const auto& v : volumes_of(cell)) {
      out[v.second.first] = disk_digest(v.first);
      EXPECT_FALSE(out[v.second.first].empty()) << v.first;
    }
    return out;
  }

  // The VM's sets under SOURCE, oldest first.
  static std::vector<FusionCompute_Backup_Set> sets(const std::string& cell)
  {
    return sets_of(vm_uuid(cell), SOURCE);
  }

  // The set the run `before` sets ago did not see yet, as a point: it holds every disk of the
  // VM, each piece at the VM's own place of the run, and its pieces count as committed.
  static Point new_point(const std::string& cell, std::size_t before)
  {
    const std::vector<FusionCompute_Backup_Set> all = sets(cell);
    EXPECT_EQ(all.size(), before + 1) << cell;
    if (all.size() != before + 1)
      return Point{cell, {}, {}};
    const FusionCompute_Backup_Set& set = all.back();
    Point p{cell, set, disk_digests(cell)};
    std::set<std::string> listed, with_pieces;
    for (const FusionCompute_Backup_Set::Volume& v : set.volumes)
      listed.insert(v.uuid);
    for (const Backup_Piece& piece : set.pieces) {
      committed_.insert(pool_dir_ + "/" + set.uri + "/" + piece.path);
      with_pieces.insert(piece.object);
      EXPECT_EQ(piece.path.compare(0, set.job_activity_id.size() + vm_uuid(cell).size() + 2,
                                   set.job_activity_id + "/" + vm_uuid(cell) + "/"),
                0)
          << "not at the VM's own place: " << piece.path;
    }
    std::set<std::string> disks;
    for (const auto& s : p.digests)
      disks.insert(s.first);
    EXPECT_EQ(listed, disks) << cell << ": the set does not list every disk of the VM";
    EXPECT_EQ(with_pieces, disks) << cell << ": the set holds no pieces of a disk written since";
    return p;
  }

  // Restores every point into a new VM "<cell>-<tag>" in one restore job and answers how the
  // restored disks differ from the points' (empty: every one equal).
  static std::string restore_differences(const std::vector<Point>& points, const std::string& tag)
  {
    std::string entries;
    for (const Point& p : points)
      entries += std::string(entries.empty() ? "" : ",") + R"({"source": {"vm_name": ")" + p.cell +
                 R"(", "vm_uri": "/service/sites/)" + SITE + "/vms/" + vm_id(p.cell) +
                 R"(", "vm_uuid": ")" + vm_uuid(p.cell) +
                 R"("}, "options": {"location_urn": "urn:sites:)" + SITE +
                 R"(:clusters:c1", "restore_timepoint": ")" + std::to_string(p.set.end_time) +
                 R"(", "restore_vm_name": ")" + p.cell + "-" + tag + R"(", "restore_vm_uri": ""}})";
    Agent_Run restore({"run-job", definition("restore-" + tag, "restore",
                                             std::string(R"({"id": ")") + SOURCE +
                                                 R"(", "entries": [)" + entries + "]}",
                                             OPTIONS, 1)});
    if (restore.wait(600) != 0)
      return "the restore failed: " + restore.report();
    std::string out;
    for (const Point& p : points) {
      const std::string target = p.cell + "-" + tag;
      // A restored disk is named by the volume uuid it was backed up from.
      std::map<std::string, std::string> restored;
      for (const auto& v : volumes_of(target))
        restored[v.second.second] = disk_digest(v.first);
      for (const auto& s : p.digests) {
        const auto r = restored.find(s.first);
        if (r == restored.end())
          out += target + ": no disk for " + s.first + "\n";
        else if (r->second != s.second)
          out += target + ": disk " + s.first + " digest " + r->second + ", the point's " + s.second + "\n";
      }
      if (restored.size() != p.digests.size())
        out += target + ": " + std::to_string(restored.size()) + " disks\n";
    }
    return out;
  }

  // The pool files of a set's pieces and their bytes.
  static std::map<std::string, std::string> piece_files(const FusionCompute_Backup_Set& set)
  {
    std::map<std::string, std::string> out;
    for (const Backup_Piece& p : set.pieces) {
      const std::string path = pool_dir_ + "/" + set.uri + "/" + p.path;
      out[path] = bytes_of(path);
    }
    return out;
  }

  // Attaches a cell's volume to another cell's VM as well, or moves it there.
  static void attach(const std::string& volume_cell, const std::string& vm_cell, bool move)
  {
    json_spirit::Object body;
    body["volume"] = volume_of_(vm_id(volume_cell));
    body["vm"] = vm_id(vm_cell);
    body["move"] = move;
    const json_spirit::Value v(body);
    ASSERT_TRUE(world().vrm().control("POST", "attach", &v));
  }

  // A restore names its point by the second its set ended in: no two points may share one.
  static void after_second(std::uint32_t end)
  {
    for (int i = 0; i < 400 && static_cast<std::uint32_t>(std::time(nullptr)) <= end; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // 4 s: a hang guard only
  }
};

TEST_F(Pieces_Place_Test, a_run_given_a_used_id_neither_replaces_nor_removes_another_vms_pieces)
{
  Agent_Run first({"run-job", backup_definition("place", {"place-owner"})});
  ASSERT_EQ(first.wait(300), 0) << first.report();
  const Point owner = new_point("place-owner", 0);
  ASSERT_FALSE(owner.set.pieces.empty());
  const std::string run = owner.set.job_activity_id;
  ASSERT_FALSE(run.empty());
  const std::map<std::string, std::string> pieces = piece_files(owner.set);

  // The owner's volume is the taker's now (a disk moved from VM to VM); runs of the same
  // definition backing up the taker are handed the id of the owner's run. The taker's pieces of
  // that volume lie in its own folder of the run, never where the owner's set's lie.
  attach("place-owner", "place-taker", true);
  ASSERT_FALSE(HasFatalFailure());
  const struct {
    const char* name;
    std::vector<std::string> env;
    bool commits;
  } runs[] = {
      // First: a set of the taker committed under the id keeps any later run of it with that
      // id from starting.
      {"stores its pieces, then its commit fails", {"FC_TEST_CATALOG_FAULT=commit,count=0"}, false},
      {"stores its pieces", {}, true},
  };
  std::vector<Point> points{owner};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> env = r.env;
    env.push_back("FC_TEST_RUN_ID=" + run);
    after_second(points.back().set.end_time);
    Agent_Run reused({"run-job", backup_definition("place", {"place-taker"})}, env);
    EXPECT_EQ(reused.wait(300), r.commits ? 0 : 1) << reused.report();
    const json_spirit::Value summary = reused.summary();
    EXPECT_EQ(text(summary, "outcome"), r.commits ? "succeeded" : "failed") << reused.out();
    if (r.commits) {
      points.push_back(new_point("place-taker", 0));
      EXPECT_EQ(points.back().set.job_activity_id, run);
    } else {
      EXPECT_NE(text(summary, "message").find("injected commit failure"), std::string::npos)
          << text(summary, "message") << "\n" << reused.report();
      EXPECT_TRUE(sets("place-taker").empty());
    }
    for (const auto& f : pieces)
      EXPECT_TRUE(bytes_of(f.first) == f.second)
          << "a piece of the owner's set changed or went: " << f.first;
    check_pool_();
  }
  EXPECT_EQ(restore_differences(points, "moved"), "");
  EXPECT_TRUE(live_servants().empty());
}

// Both VMs of each pair back up the shared volume in every run, side by side in one job, each
// into its own set: its snapshots, reads and pieces are its own, its incrementals read against
// its own base, and every point restores exact.
TEST_F(Pieces_Place_Test, two_vms_of_one_job_sharing_a_volume_both_back_it_up)
{
  const std::vector<std::string> vms = {"share-first", "share-second", "share-ds-first",
                                        "share-ds-second"};
  attach("share-first", "share-second", false);
  attach("share-ds-first", "share-ds-second", false);
  ASSERT_FALSE(HasFatalFailure());
  for (const std::string& cell : {"share-second", "share-ds-second"})
    ASSERT_EQ(volumes_of(cell).size(), 2u) << cell;

  std::map<std::string, std::vector<Point>> points;
  std::uint32_t last_end = 0;
  int round = 0;
  for (const char* subtype : {"full", "incremental", "cumulative"}) {
    SCOPED_TRACE(subtype);
    if (round > 0) {
      // New bytes in a block of their own, and over bytes an earlier run read, on every disk:
      // through the shared volume once per pair.
      for (const std::string& cell : vms)
        for (const auto& v : volumes_of(cell)) {
          ASSERT_TRUE(world().write_disk(v.first, static_cast<std::uint64_t>(round + 8) << 21,
                                         std::string(8192, static_cast<char>('a' + round))));
          ASSERT_TRUE(world().write_disk(v.first, 4096, std::string(512, static_cast<char>('A' + round))));
        }
    }
    ++round;
    after_second(last_end);
    std::map<std::string, std::size_t> before;
    for (const std::string& cell : vms)
      before[cell] = sets(cell).size();
    Agent_Run run({"run-job", backup_definition("share", vms, subtype)});
    ASSERT_EQ(run.wait(300), 0) << run.report();
    for (const std::string& cell : vms) {
      points[cell].push_back(new_point(cell, before[cell]));
      last_end = std::max(last_end, points[cell].back().set.end_time);
    }
    check_pool_();
  }
  // NFS disks keep their snapshots for the next run: each VM's incremental and cumulative read
  // against its own full set, whose snapshot the other VM's sweeps left alone.
  for (const std::string& cell : {"share-first", "share-second"}) {
    SCOPED_TRACE(cell);
    const std::vector<Point>& p = points[cell];
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[1].set.base_uuid, p[0].set.uuid) << "the incremental did not read against its own full set";
    EXPECT_EQ(p[1].set.incarnation, p[0].set.uuid);
    EXPECT_EQ(p[2].set.base_uuid, p[0].set.uuid) << "the cumulative did not read against its own full set";
  }
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("point " + std::to_string(i));
    std::vector<Point> at;
    for (const std::string& cell : vms)
      at.push_back(points[cell][i]);
    EXPECT_EQ(restore_differences(at, "p" + std::to_string(i)), "");
  }

  // The first VM's snapshot is refused: the second still backs the shared volume up, and the
  // job fails naming the first VM's own cause; nothing says a VM backs up a disk it did not.
  after_second(last_end);
  const std::string refused = "the snapshot of share-first is refused";
  ASSERT_TRUE(world().vrm().add_fault(R"({"action": "error", "method": "POST", "path": "/vms/)" +
                                      vm_id("share-first") + R"(/snapshots$", "http_status": 500,
      "error_code": "10300999", "error_des": ")" + refused + R"(", "count": 0})"));
  std::map<std::string, std::size_t> before;
  for (const std::string& cell : vms)
    before[cell] = sets(cell).size();
  Agent_Run failing({"run-job", backup_definition("share", vms, "incremental")});
  EXPECT_EQ(failing.wait(300), 1) << failing.report();
  ASSERT_TRUE(world().vrm().control("DELETE", "faults"));
  const json_spirit::Value summary = failing.summary();
  EXPECT_EQ(text(summary, "outcome"), "failed") << failing.out();
  const std::string message = text(summary, "message");
  EXPECT_NE(message.find("share-first"), std::string::npos) << message;
  EXPECT_NE(message.find(refused), std::string::npos) << "not the VM's own cause: " << message;
  EXPECT_EQ(message.find("share-second"), std::string::npos) << message;
  EXPECT_EQ(sets("share-first").size(), before["share-first"]) << "a set of the refused VM";
  std::vector<Point> last;
  for (const std::string& cell : {"share-second", "share-ds-first", "share-ds-second"})
    last.push_back(new_point(cell, before[cell]));
  for (const std::string& said : {failing.out(), failing.err(), json_spirit::write(summary)}) {
    EXPECT_EQ(said.find("backs that volume up"), std::string::npos) << said;
    EXPECT_EQ(said.find("Succeeded to back up VM share-first("), std::string::npos) << said;
  }
  check_pool_();
  EXPECT_EQ(restore_differences(last, "after-refusal"), "");

  // Over the originals: each second VM gets its incremental point back, the shared volume
  // included, while the first VM, which holds that volume too, is stopped; the job names it.
  std::string entries;
  for (const std::string& cell : {"share-second", "share-ds-second"})
    entries += std::string(entries.empty() ? "" : ",") + R"({"source": {"vm_name": ")" + cell +
               R"(", "vm_uri": "/service/sites/)" + SITE + "/vms/" + vm_id(cell) +
               R"(", "vm_uuid": ")" + vm_uuid(cell) + R"("}, "options": {"location_urn": "urn:sites:)" + SITE +
               R"(:clusters:c1", "restore_timepoint": ")" +
               std::to_string(points[cell][1].set.end_time) + R"(", "restore_vm_name": ")" + cell +
               R"(", "restore_vm_uri": "/service/sites/)" + SITE + "/vms/" + vm_id(cell) + R"("}})";
  Agent_Run over({"run-job", definition("restore-over-shared", "restore",
                                        std::string(R"({"id": ")") + SOURCE + R"(", "entries": [)" +
                                            entries + "]}",
                                        OPTIONS, 1)});
  ASSERT_EQ(over.wait(600), 0) << over.report();
  const std::map<std::string, json_spirit::Object> h = histories(over.summary());
  for (const auto& pair : {std::make_pair("share-second", "share-first"),
                           std::make_pair("share-ds-second", "share-ds-first")}) {
    SCOPED_TRACE(pair.first);
    EXPECT_EQ(disk_digests(pair.first), points[pair.first][1].digests);
    ASSERT_EQ(h.count(vm_uuid(pair.first)), 1u) << over.out();
    EXPECT_EQ(text(json_spirit::Value(h.at(vm_uuid(pair.first))), "disks_shared_with"),
              std::string(pair.second) + "(" + vm_uuid(pair.second) + ")");
  }
  EXPECT_TRUE(live_servants().empty());
}

} // namespace
} // namespace faults_test
