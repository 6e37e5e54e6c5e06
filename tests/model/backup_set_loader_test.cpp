/*
 * Tests load_backup_set, which fills a backup set structure from a catalog record; the records are
 * JSON fixtures read through fixture_object. Loading a second record over an earlier one replaces
 * each list and each key the record gives, while boot_firmware keeps its value when the record
 * omits it. A list element that is not an object, a missing required key, a wrong kind or an
 * out-of-range number makes the load return false and log an error line. A round trip through
 * generate checks that the job and source fields written are the ones read back.
 */
#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "testbed/fixtures/log_capture.h"
#include "tests/model/fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace fc = fusioncompute;
using model_test::fixture_object;
using model_test::parse;

namespace {

// Checks every scalar field and a sample from each list against catalog_full.json.
TEST(Backup_Set_Loader, reads_a_full_set)
{
  FusionCompute_Backup_Set set;
  ASSERT_TRUE(fc::load_backup_set(fixture_object("catalog_full.json"), set));
  EXPECT_EQ("db01", set.vm_name);
  EXPECT_EQ("5a1c0f0e-3c52-4d1b-9e0a-7b2f4c6d8e01", set.vm_uuid);
  EXPECT_EQ("/service/sites/4F1E2D3C/vms/i-00000012", set.vm_uri);
  EXPECT_EQ("urn:sites:4F1E2D3C:clusters:117", set.location_urn);
  EXPECT_EQ("Linux", set.os_type);
  EXPECT_EQ("urn:sites:4F1E2D3C:vms:i-00000012:snapshots:88", set.snapshot_urn);
  EXPECT_EQ("UEFI", set.boot_firmware);
  EXPECT_EQ(1021, set.os_version);
  EXPECT_EQ(4, set.cpu_count);
  EXPECT_EQ(8192, set.memory_mbytes);
  EXPECT_EQ("nightly-db", set.name);
  EXPECT_EQ("full", set.type);
  EXPECT_EQ("8.1", set.instance_version);
  EXPECT_EQ("8b3c5d0a-host/def-17", set.uri);
  EXPECT_EQ("c0ffee00-0000-4000-8000-000000000001", set.uuid);
  EXPECT_EQ("4711", set.uid);
  EXPECT_EQ("def-17", set.job_def_id);
  EXPECT_EQ("run-0003", set.job_activity_id);
  EXPECT_EQ("8b3c5d0a-host", set.host_uuid);
  EXPECT_EQ("res-nightly", set.resource_uuid);
  EXPECT_EQ("minor-0012", set.minor_resource_id);
  EXPECT_EQ("db01", set.resource_name);
  EXPECT_EQ("agent-1", set.agent);
  EXPECT_EQ("c0ffee00-0000-4000-8000-000000000001", set.incarnation);
  // 6442450944 and 268435456000 are both past 32 bits, so these fields must keep 64-bit values.
  EXPECT_EQ(6442450944, set.size);
  EXPECT_EQ(268435456000, set.source_size);

  ASSERT_EQ(2u, set.volumes.size());
  const FusionCompute_Backup_Set::Volume& v = set.volumes[1];
  EXPECT_EQ("db01-data", v.name);
  EXPECT_EQ("urn:sites:4F1E2D3C:volumes:1002", v.urn);
  EXPECT_EQ("0e4f9d10-1111-4a6b-8c2d-000000001002", v.uuid);
  EXPECT_EQ("SCSI", v.pci_type);
  EXPECT_EQ(200, v.quantity);
  EXPECT_EQ(2, v.sequence_num);
  EXPECT_EQ("FusionOneStorage", v.storage_type);
  EXPECT_EQ("urn:sites:4F1E2D3C:datastores:32", v.datastore_urn);
  EXPECT_EQ(4194304u, v.block_size);
  EXPECT_FALSE(v.thin);
  EXPECT_EQ("snap-1002-88", v.snapshot.uuid);
  EXPECT_EQ("chg-1002-3", v.snapshot.chg_id);
  EXPECT_EQ("", v.snapshot.snap_name_on_dev);
  EXPECT_EQ("snapshot-1001-88", set.volumes[0].snapshot.snap_name_on_dev);

  ASSERT_EQ(1u, set.network_adapters.size());
  EXPECT_EQ("28:6e:d4:88:c6:01", set.network_adapters[0].mac);
  EXPECT_EQ("urn:sites:4F1E2D3C:dvswitchs:1:portgroups:1", set.network_adapters[0].port_group_urn);
  EXPECT_EQ("", set.network_adapters[0].port_group_name);

  ASSERT_EQ(1u, set.storages.size());
  EXPECT_EQ("9d5e0000-aaaa-4bbb-8ccc-000000000001", set.storages[0].pool_uuid);
  ASSERT_EQ(3u, set.pieces.size());
  EXPECT_EQ("0e4f9d10-1111-4a6b-8c2d-000000001001/1", set.pieces[1].path);
  EXPECT_EQ("0e4f9d10-1111-4a6b-8c2d-000000001002", set.pieces[2].object);
}

// Loads the full record and then the incremental one into the same set. Keys present in the second
// record overwrite, and each list is rebuilt, so a volume without block_size reads as 0 rather
// than the earlier 4194304.
TEST(Backup_Set_Loader, reads_an_incremental_set_over_an_earlier_one)
{
  FusionCompute_Backup_Set set;
  ASSERT_TRUE(fc::load_backup_set(fixture_object("catalog_full.json"), set));
  // No "boot_firmware": the field keeps its value. The first volume has no "block_size".
  ASSERT_TRUE(fc::load_backup_set(fixture_object("catalog_incremental.json"), set));
  EXPECT_EQ("incremental", set.type);
  EXPECT_EQ("UEFI", set.boot_firmware);
  EXPECT_EQ("urn:sites:4F1E2D3C:vms:i-00000012:snapshots:91", set.snapshot_urn);
  EXPECT_EQ(10485760, set.size);
  ASSERT_EQ(2u, set.volumes.size());
  EXPECT_EQ(0u, set.volumes[0].block_size);
  EXPECT_EQ("chg-1001-8", set.volumes[0].snapshot.chg_id);
  EXPECT_EQ(4194304u, set.volumes[1].block_size);
  EXPECT_EQ(1u, set.network_adapters.size());
  EXPECT_EQ(1u, set.storages.size());
  // Network adapters and storages also come from the second record, with one element each.
  ASSERT_EQ(1u, set.pieces.size());  // the lists are replaced, not appended to

  // Loading the incremental record into a new set shows that the fields it lacks start out empty.
  FusionCompute_Backup_Set fresh;
  ASSERT_TRUE(fc::load_backup_set(fixture_object("catalog_incremental.json"), fresh));
  EXPECT_EQ("", fresh.boot_firmware);
  // A record of an older version names no job and no source: it reads as of the empty source.
  EXPECT_EQ("", fresh.resource_uuid);
  EXPECT_EQ("", fresh.job_def_id);
}

// The job and source fields are changed first so they differ from the fixture. generate writes the
// set as a record, and loading that record into a new set must return them unchanged.
TEST(Backup_Set_Loader, the_job_and_its_source_survive_a_round_trip)
{
  // What the sweep and the pieces checks read of a set is what its commit wrote.
  FusionCompute_Backup_Set made;
  ASSERT_TRUE(fc::load_backup_set(fixture_object("catalog_full.json"), made));
  made.resource_uuid = "res-weekly";
  made.job_def_id = "def-weekly";
  made.job_activity_id = "run-0009";
  json_spirit::Object record;
  ASSERT_TRUE(made.generate(record));
  FusionCompute_Backup_Set read;
  ASSERT_TRUE(fc::load_backup_set(record, read));
  EXPECT_EQ("res-weekly", read.resource_uuid);
  EXPECT_EQ("def-weekly", read.job_def_id);
  EXPECT_EQ("run-0009", read.job_activity_id);
  EXPECT_EQ(made.host_uuid, read.host_uuid);
  EXPECT_EQ(made.minor_resource_id, read.minor_resource_id);
  EXPECT_EQ(made.resource_name, read.resource_name);
  EXPECT_EQ(made.agent, read.agent);
}

TEST(Backup_Set_Loader, a_malformed_element_of_any_list_fails_the_load)
{
  // A restore must not lose a NIC or read the wrong pool without a word.
  for (const char* array : {"volumes", "network_adapters", "storages", "pieces"}) {
    json_spirit::Object o = fixture_object("catalog_full.json");
    json_spirit::Array& arr = o[array].get_array();
    // The number 42 becomes the second element of one list at a time; the load must fail and log
    // an error naming that list.
    arr.insert(arr.begin() + 1, json_spirit::Value(42));
    testbed::Log_Capture log;
    FusionCompute_Backup_Set set;
    EXPECT_FALSE(fc::load_backup_set(o, set)) << array;
    EXPECT_TRUE(log.contains(LM_ERROR, std::string("Failed to parse FusionCompute backup set: an element of \"") +
                                           array + "\" is not an object"))
        << array;
  }
}

// The second record loses chg_id from its second volume's snapshot. The failed load leaves volumes
// holding only the element parsed before the bad one, and pieces still hold the three entries from
// the first load.
TEST(Backup_Set_Loader, a_bad_key_leaves_the_earlier_lists_and_keeps_the_later_ones)
{
  FusionCompute_Backup_Set set;
  ASSERT_TRUE(fc::load_backup_set(fixture_object("catalog_full.json"), set));
  json_spirit::Object o = fixture_object("catalog_incremental.json");
  o["volumes"].get_array()[1].get_obj()["snapshot"].get_obj().erase("chg_id");
  testbed::Log_Capture log;
  EXPECT_FALSE(fc::load_backup_set(o, set));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to parse FusionCompute backup set: key \"chg_id\" not found\n"));
  ASSERT_EQ(1u, set.volumes.size());
  EXPECT_EQ("chg-1001-8", set.volumes[0].snapshot.chg_id);
  EXPECT_EQ(3u, set.pieces.size());  // from the earlier load
}

// Each case changes one key of the full record, removing it when value is null, and expects the
// load to fail with the given message prefix. The cases are a string for size, an object for
// storages, 4294967300 (past UINT32_MAX) for cpu_count, and negative counts.
TEST(Backup_Set_Loader, required_keys_and_kinds)
{
  struct Case {
    const char* key;
    json_spirit::Value value;  // null: remove the key
    const char* message;
  };
  const Case cases[] = {
      {"size", json_spirit::Value("6442450944"), "key \"size\""},
      {"vm_uuid", json_spirit::Value(), "key \"vm_uuid\" not found"},
      {"pieces", json_spirit::Value(), "key \"pieces\" not found"},
      {"storages", json_spirit::Value(json_spirit::Object()), "key \"storages\""},
      {"cpu_count", json_spirit::Value(4294967300LL), "key \"cpu_count\" is out of range"},
      {"cpu_count", json_spirit::Value(-1), "key \"cpu_count\" is out of range"},
      {"memory_mbytes", json_spirit::Value(-2048), "key \"memory_mbytes\" is out of range"},
  };
  for (const Case& c : cases) {
    json_spirit::Object o = fixture_object("catalog_full.json");
    if (c.value.is_null())
      o.erase(c.key);
    else
      o[c.key] = c.value;
    testbed::Log_Capture log;
    FusionCompute_Backup_Set set;
    EXPECT_FALSE(fc::load_backup_set(o, set)) << c.key;
    EXPECT_TRUE(log.contains(LM_ERROR, std::string("Failed to parse FusionCompute backup set: ") + c.message))
        << c.key;
  }
  // An empty pieces array loads: the key has to be present, but it may hold no elements.
  json_spirit::Object o = fixture_object("catalog_full.json");
  o["pieces"] = json_spirit::Array();
  FusionCompute_Backup_Set set;
  ASSERT_TRUE(fc::load_backup_set(o, set));
  EXPECT_TRUE(set.pieces.empty());
}

} // namespace
