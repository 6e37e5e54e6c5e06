// A run's pieces lie at "<def>/<run>/<volume uuid>": no run replaces or removes a piece that lies
// there for another VM's set. A run handed an id that an earlier run used, on a VM that now has
// a volume of another VM's set, fails without touching that set's pieces (also when it fails at
// its commit); a volume attached to two VMs of one job is backed up with the first of them, the
// second fails naming the volume and that VM. Every committed point restores exact.
#include "fault_matrix.h"

#include "backup/json_spirit/json_extract.h"

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace faults_test {
namespace {

const char* const SOURCE = "res-place";
const char* const OPTIONS = R"({"channels": 2, "sock_connect_timeout": 3, "sock_send_timeout": 3,
    "sock_recv_timeout": 3, "retry_max_retries": 1, "retry_max_internal": 1,
    "max_waiting_timeout": 20})";

// In ascending order of VM id, so of URI: the order in which a job takes its VMs.
const std::vector<Cell> cells = {
    {"place-owner", Kind::backup, Expect::succeeds},
    {"place-taker", Kind::backup, Expect::succeeds},
    {"share-first", Kind::backup, Expect::succeeds},
    {"share-second", Kind::backup, Expect::succeeds},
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

  // A restore point of one VM: the set and the disk's digest when it was taken.
  struct Point {
    std::string cell;
    FusionCompute_Backup_Set set;
    std::string sha;
  };

  static std::string backup_definition(const std::string& id, const std::vector<std::string>& names)
  {
    std::string entries;
    for (const std::string& n : names)
      entries += std::string(entries.empty() ? "" : ",") +
                 R"({"type": "VirtualMachine", "name": ")" + n + R"(", "url": ")" +
                 url("/vms/" + vm_id(n)) + R"("})";
    return definition(id, "backup",
                      std::string(R"({"id": ")") + SOURCE + R"(", "entries": [)" + entries + "]}",
                      OPTIONS, 1);
  }

  // Restores the point into a new VM and answers how its disk differs (empty: equal).
  static std::string restore_difference(const Point& p, const std::string& target)
  {
    const std::string entry = R"({"source": {"vm_name": ")" + p.cell +
                              R"(", "vm_uri": "/service/sites/)" + SITE + "/vms/" + vm_id(p.cell) +
                              R"(", "vm_uuid": ")" + vm_uuid(p.cell) +
                              R"("}, "options": {"location_urn": "urn:sites:)" + SITE +
                              R"(:clusters:c1", "restore_timepoint": ")" +
                              std::to_string(p.set.end_time) + R"(", "restore_vm_name": ")" +
                              target + R"(", "restore_vm_uri": ""}})";
    Agent_Run restore({"run-job", definition(target, "restore",
                                             std::string(R"({"id": ")") + SOURCE +
                                                 R"(", "entries": [)" + entry + "]}",
                                             OPTIONS, 1)});
    if (restore.wait(600) != 0)
      return "the restore failed: " + restore.err();
    const std::string made = volume_of_vm_named(target);
    if (made.empty())
      return "no VM " + target;
    const std::string sha = disk_sha(made);
    return sha == p.sha ? std::string() : "SHA-256 " + sha + ", the point's " + p.sha;
  }

  // The VM's only set under SOURCE, as its point; its pieces count as committed.
  static Point point_of(const std::string& cell)
  {
    const std::vector<FusionCompute_Backup_Set> sets = sets_of(vm_uuid(cell), SOURCE);
    EXPECT_EQ(sets.size(), 1u) << cell;
    if (sets.size() != 1)
      return Point{cell, {}, {}};
    for (const Backup_Piece& p : sets[0].pieces)
      committed_.insert(pool_dir_ + "/" + sets[0].uri + "/" + p.path);
    return Point{cell, sets[0], disk_sha(volume_of_(vm_id(cell)))};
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

  static std::string volume_uuid(const std::string& cell)
  {
    std::string uuid;
    json_spirit::object_get(world().volume_state(volume_of_(vm_id(cell))), "uuid", uuid);
    return uuid;
  }
};

TEST_F(Pieces_Place_Test, a_run_given_a_used_id_neither_replaces_nor_removes_another_vms_pieces)
{
  Agent_Run first({"run-job", backup_definition("place", {"place-owner"})});
  ASSERT_EQ(first.wait(300), 0) << first.report();
  const Point owner = point_of("place-owner");
  ASSERT_FALSE(owner.set.pieces.empty());
  const std::string run = owner.set.pieces[0].path.substr(0, owner.set.pieces[0].path.find('/'));
  const std::map<std::string, std::string> pieces = piece_files(owner.set);

  // The owner's volume is the taker's now (a disk moved from VM to VM); a run of the same
  // definition backing up the taker is handed the id of the owner's run: its pieces of that
  // volume would lie where the owner's set's lie.
  attach("place-owner", "place-taker", true);
  ASSERT_FALSE(HasFatalFailure());
  const struct {
    const char* name;
    std::vector<std::string> env;
  } runs[] = {
      {"stores its pieces", {}},
      {"stores its pieces, then its commit fails", {"FC_TEST_CATALOG_FAULT=commit,count=0"}},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> env = r.env;
    env.push_back("FC_TEST_RUN_ID=" + run);
    Agent_Run reused({"run-job", backup_definition("place", {"place-taker"})}, env);
    EXPECT_EQ(reused.wait(300), 1) << reused.report();
    const json_spirit::Value summary = reused.summary();
    EXPECT_EQ(text(summary, "outcome"), "failed") << reused.out();
    EXPECT_NE(text(summary, "message").find("holds a piece of the backup set " + owner.set.uuid),
              std::string::npos)
        << text(summary, "message") << "\n" << reused.report();
    EXPECT_TRUE(sets_of(vm_uuid("place-taker"), SOURCE).empty());
    for (const auto& f : pieces)
      EXPECT_TRUE(bytes_of(f.first) == f.second)
          << "a piece of the owner's set changed or went: " << f.first;
    check_pool_();
  }
  EXPECT_EQ(restore_difference(owner, "place-owner-restored"), "");
  EXPECT_TRUE(live_servants().empty());
}

TEST_F(Pieces_Place_Test, a_volume_of_two_vms_of_one_job_is_backed_up_with_the_first)
{
  attach("share-first", "share-second", false);
  ASSERT_FALSE(HasFatalFailure());
  Agent_Run run({"run-job", backup_definition("share", {"share-first", "share-second"})});
  EXPECT_EQ(run.wait(300), 1) << run.report();
  const json_spirit::Value summary = run.summary();
  EXPECT_EQ(text(summary, "outcome"), "failed") << run.out();
  const std::string message = text(summary, "message");
  EXPECT_NE(message.find("share-second"), std::string::npos) << message;
  EXPECT_NE(message.find("(" + volume_uuid("share-first") + ") is also attached to VM share-first(" +
                         vm_uuid("share-first") + ")"),
            std::string::npos)
      << message;
  EXPECT_TRUE(sets_of(vm_uuid("share-second"), SOURCE).empty());
  const Point first = point_of("share-first");
  check_pool_();
  EXPECT_EQ(restore_difference(first, "share-first-restored"), "");
  EXPECT_TRUE(live_servants().empty());
}

} // namespace
} // namespace faults_test
