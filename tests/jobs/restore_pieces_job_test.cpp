// A restore job over an existing VM with two disks, whose set's piece of the second disk is
// missing or another set's: the job fails before the servant writes anything, its message and
// the VM's alert name the piece, and every disk keeps its bytes, whether or not the job took a
// snapshot before overwriting.
#include "restore_fixture.h"

#include "testbed/fixtures/kept_file.h"
#include "platform/json/json_dump.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace jobs_test {
namespace {

namespace fs = std::filesystem;

TEST_F(Restore_Job_Test, a_piece_that_does_not_check_fails_the_restore_over_a_vm_before_any_write)
{
  const FusionCompute_Backup_Set& set = sets_.at(ALPHA);
  const FusionCompute_Backup_Set& other = sets_.at(BETA);
  const Backup_Piece* piece = nullptr;
  for (const FusionCompute_Backup_Set::Volume& v : set.volumes)
    if (last_segment(v.urn) == "vol-a-nfs2")
      for (const Backup_Piece& p : set.pieces)
        if (p.object == v.uuid && piece == nullptr)
          piece = &p;
  ASSERT_NE(piece, nullptr) << "no piece of the second disk";
  ASSERT_FALSE(other.pieces.empty());
  const std::string in_pool = set.uri + "/" + piece->path;
  const std::string file = pool_dir_ + "/" + in_pool;
  const std::string foreign = pool_dir_ + "/" + other.uri + "/" + other.pieces[0].path;
  const testbed::Kept_File kept(file, root_dir() + "/kept-piece");
  ASSERT_TRUE(kept.ok());
  // Both disks hold other bytes than the backup's: a restore that wrote either would change it.
  ASSERT_TRUE(world().write_disk("vol-a-nfs", 0, std::string(4096, '\x6b')));
  ASSERT_TRUE(world().write_disk("vol-a-nfs2", 0, std::string(4096, '\x6c')));
  const std::string vm_uri = std::string("/service/sites/") + SITE + "/vms/i-00000001";

  const struct {
    const char* name;
    bool missing;  // else another set's piece in its place
    bool snapshot;
  } cases[] = {
      {"missing, a snapshot before", true, true},
      {"missing, no snapshot", true, false},
      {"another set's, a snapshot before", false, true},
      {"another set's, no snapshot", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kept.put_back());
    if (c.missing)
      fs::remove(file);
    else
      fs::copy_file(foreign, file, fs::copy_options::overwrite_existing);
    const std::vector<std::string> before = disk_hashes(vm_named("vm-alpha"));
    ASSERT_EQ(before.size(), 2u);
    const std::size_t snapshots_before = sim_state().at("snapshots").get_array().size();

    Agent_Run run({"run-job", definition("restore-piece-" + std::to_string(++n), "restore",
                                         restore_source(entry("vm-alpha", "i-00000001", ALPHA,
                                                              "vm-alpha", vm_uri)),
                                         std::string(R"({"snapshot_before_overwrite": )") +
                                             (c.snapshot ? "true" : "false") + "}")});
    ASSERT_EQ(run.wait(), 1) << run.report();
    const json_spirit::Value summary = run.summary();
    const std::string message = text(summary, "message");
    const std::string alerts = json_spirit::write(summary.get_obj().at("alerts"));
    const std::string why = c.missing ? std::string("is missing from the storage pool")
                                      : "belongs to backup set " + other.uuid +
                                            ", not to backup set " + set.uuid;
    for (const std::string& said : {"The piece '" + in_pool + "' " + why,
                                    std::string("Nothing was written to the VM")}) {
      EXPECT_NE(message.find(said), std::string::npos) << said << "\n" << message;
      EXPECT_NE(alerts.find(said), std::string::npos) << said << "\n" << alerts;
    }
    EXPECT_EQ(message.find("partly written"), std::string::npos) << message;
    EXPECT_EQ(disk_hashes(vm_named("vm-alpha")), before) << "a disk of the VM was written";
    EXPECT_EQ(sim_state().at("snapshots").get_array().size(), snapshots_before + (c.snapshot ? 1 : 0))
        << "the snapshot before overwriting";
    EXPECT_TRUE(live_servants().empty());
  }
}

} // namespace
} // namespace jobs_test
