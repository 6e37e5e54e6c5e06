// Which disks a restore over a VM writes, and how a refusal names the VMs that hold them: the one
// rule that the job's look, the servant's look and the servant's disk restorers share.
#include "backup/fusioncompute/agent/common/disk_holders.h"
#include "backup/fusioncompute/agent/common/restored_disks.h"

#include "platform/json/json_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fc = fusioncompute;

FusionCompute_Backup_Set::Volume volume(const std::string& uuid, std::uint32_t block_size)
{
  FusionCompute_Backup_Set::Volume v;
  v.uuid = uuid;
  v.name = "disk-" + uuid;
  v.block_size = block_size;
  return v;
}

// A set of the volumes given (uuid, block size) with one piece of each volume in `pieces`.
FusionCompute_Backup_Set set_of(const std::vector<std::pair<std::string, std::uint32_t>>& vols,
                                const std::vector<std::string>& pieces)
{
  FusionCompute_Backup_Set s;
  for (const auto& v : vols)
    s.volumes.push_back(volume(v.first, v.second));
  for (const std::string& p : pieces) {
    Backup_Piece piece;
    piece.object = p;
    s.pieces.push_back(piece);
  }
  return s;
}

std::vector<std::string> uuids(const std::vector<fc::Restored_Volume>& r)
{
  std::vector<std::string> out;
  for (const fc::Restored_Volume& v : r)
    out.push_back(v.uuid);
  return out;
}

TEST(Restored_Disks, every_disk_the_chain_writes_and_over_a_vm_the_ones_it_clears)
{
  const std::uint32_t B = 2u << 20;
  struct Case {
    const char* name;
    fc::Backup_Chain chain;
    std::vector<std::string> new_vm;       // written into a VM made for the restore
    std::vector<std::string> over_existing;  // written over an existing VM
  } cases[] = {
      {"pieces of the last set", {set_of({{"a", B}, {"b", B}}, {"b", "a", "b"})}, {"b", "a"}, {"b", "a"}},
      // The disk held zeros at the backup: over a VM that may hold other bytes it is cleared.
      {"a backed-up disk without a piece", {set_of({{"a", B}, {"b", B}}, {"a"})}, {"a"}, {"a", "b"}},
      // Not backed up (block size 0) by the last set, but an earlier set of the chain holds
      // pieces of it: those are replayed, so the disk is written.
      {"pieces of an earlier set only",
       {set_of({{"a", B}, {"b", B}}, {"a", "b"}), set_of({{"a", B}, {"b", 0}}, {"a"})},
       {"a", "b"},
       {"a", "b"}},
      // A disk the last set only lists and no set holds a piece of is never written.
      {"a listed disk without data", {set_of({{"a", B}, {"c", 0}}, {"a"})}, {"a"}, {"a"}},
      // A volume the VM no longer had at the point is not the last set's: nothing of it.
      {"a volume gone by the point", {set_of({{"a", B}, {"x", B}}, {"x", "a"}), set_of({{"a", B}}, {})},
       {"a"},
       {"a"}},
      {"no set", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uuids(fc::restored_volumes(c.chain, false)), c.new_vm);
    EXPECT_EQ(uuids(fc::restored_volumes(c.chain, true)), c.over_existing);
    for (const fc::Restored_Volume& r : fc::restored_volumes(c.chain, true)) {
      ASSERT_NE(r.record, nullptr);
      EXPECT_EQ(r.record->uuid, r.uuid);
    }
  }
}

TEST(Restored_Disks, a_refusal_names_every_vm_not_stopped_and_each_disk_it_holds)
{
  fc::FusionCompute_VM target;
  json_spirit::Value doc;
  ASSERT_TRUE(json_spirit::read(R"({"name": "db-1", "uri": "/service/sites/S1/vms/i-1", "urn": "urn:sites:S1:vms:i-1",
      "status": "stopped", "uuid": "u-1", "isTemplate": false, "location": "urn:sites:S1",
      "hostUrn": "", "pvDriverStatus": "notRunning"})",
                                doc));
  ASSERT_TRUE(target << doc.get_obj());
  const auto holder = [](const char* name, const char* uuid, const char* state,
                         std::map<std::string, std::string> disks) {
    fc::Disk_Holder h;
    h.vm_name = name;
    h.vm_uuid = uuid;
    h.state = state;
    h.disks = std::move(disks);
    return h;
  };
  const struct {
    const char* name;
    fc::Disk_Holders running;
    std::string said;
  } cases[] = {
      {"one VM, one disk", {holder("db-2", "u-2", "running", {{"d-1", "data"}})},
       "its disk data(d-1) is also attached to VM db-2(u-2), which is running, not stopped: the restore would "
       "rewrite the disk under it. Stop VM db-2, detach the disk from it, or restore db-1 into a new VM"},
      {"one VM, two disks", {holder("db-2", "u-2", "pause", {{"d-1", "data"}, {"d-2", "logs"}})},
       "its disks data(d-1) and logs(d-2) are also attached to VM db-2(u-2), which is pause, not stopped: the "
       "restore would rewrite the disks under it. Stop VM db-2, detach the disks from it, or restore db-1 into a new VM"},
      {"two VMs, one disk",
       {holder("db-2", "u-2", "running", {{"d-1", "data"}}), holder("db-3", "u-3", "migrating", {{"d-1", "data"}})},
       "its disk data(d-1) is also attached to VM db-2(u-2), which is running, not stopped; its disk data(d-1) is "
       "also attached to VM db-3(u-3), which is migrating, not stopped: the restore would rewrite the disk under "
       "them. Stop VM db-2 and VM db-3, detach the disk from them, or restore db-1 into a new VM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fc::holders_not_stopped(target, c.running), c.said);
  }
}

} // namespace
