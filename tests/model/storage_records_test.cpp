/*
 * Checks loading of volumes (disks of a VM) and datastores from VRM JSON through load(), which
 * returns false after logging an error and keeps whatever fields were read before the failing key.
 * Disk objects come from the VM fixture through fixture_disks, datastore objects from their own
 * fixture, and the failure tests copy and alter one member at a time so each case fails on a
 * single key. The size tests show the accepted range of the gigabyte fields on both record types
 * and the 64-bit byte size derived from it.
 */
#include "backup/fusioncompute/agent/common/datastore.h"
#include "backup/fusioncompute/agent/common/volume.h"
#include "testbed/fixtures/log_capture.h"
#include "tests/model/fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace fc = fusioncompute;
using model_test::fixture;
using model_test::fixture_object;
using model_test::parse;

namespace {

// The disks of the VM fixture.
const json_spirit::Array& fixture_disks()
{
  // The function-local static parses the fixture once on first use and keeps it for the whole run,
  // so the returned array reference stays valid; at() throws if "vmConfig" or "disks" is absent.
  static const json_spirit::Value vm = fixture("vrm_vm.json");
  return vm.get_obj().at("vmConfig").get_obj().at("disks").get_array();
}

TEST(Volume, loads_a_disk_object)
{
  fc::Volume vol;
  // Index 1 is the second disk of the fixture, the one that has a volume URL.
  ASSERT_TRUE(vol.load(fixture_disks()[1]));
  EXPECT_EQ("db01-data", vol.name);
  EXPECT_EQ("urn:sites:4F1E2D3C:volumes:1002", vol.urn);
  EXPECT_EQ("/service/sites/4F1E2D3C/volumes/1002", vol.uri);
  EXPECT_EQ("0e4f9d10-1111-4a6b-8c2d-000000001002", vol.uuid);
  EXPECT_EQ("urn:sites:4F1E2D3C:datastores:32", vol.datastore_urn);
  EXPECT_EQ("fusionone-1", vol.datastore_name);
  EXPECT_EQ("FusionOneStorage", vol.storage_type);
  EXPECT_EQ("SCSI", vol.pci_type);
  EXPECT_EQ("rbd/volume-0e4f9d10-1002", vol.volume_url);
  EXPECT_EQ(200, vol.quantity);
  EXPECT_EQ(2, vol.sequence_num);
  EXPECT_FALSE(vol.indep);
  EXPECT_FALSE(vol.thin);
  EXPECT_FALSE(vol.luns);
  // After a load no snapshot is linked to the volume.
  EXPECT_TRUE(vol.curr_snapshot.expired());

  fc::Volume first;
  ASSERT_TRUE(first.load(fixture_disks()[0]));
  EXPECT_EQ("", first.volume_url);  // optional, absent
}

TEST(Volume, size_and_storage_kinds)
{
  fc::Volume v;
  v.quantity = 40;
  // size() is quantity in GiB shifted into bytes: 40 << 30 = 42949672960.
  EXPECT_EQ(42949672960u, v.size());
  v.quantity = 0;
  EXPECT_EQ(0u, v.size());

  struct Kind {
    const char* type;
    bool dsware, nfs, fusionone, keep;
  };
  // The storage type is matched exactly and case-sensitively: "DSWARE" and "FusionOneStorage" keep
  // the last snapshot, "normal" is NFS and does not, and lowercase "dsware" or an empty type
  // matches no kind.
  const Kind kinds[] = {
      {"DSWARE", true, false, false, true},
      {"normal", false, true, false, false},
      {"FusionOneStorage", false, false, true, true},
      {"dsware", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Kind& k : kinds) {
    v.storage_type = k.type;
    EXPECT_EQ(k.dsware, v.is_dsware_storage()) << k.type;
    EXPECT_EQ(k.nfs, v.is_nfs_storage()) << k.type;
    EXPECT_EQ(k.fusionone, v.is_fusionone_storage()) << k.type;
    EXPECT_EQ(k.keep, v.need_keep_last_snapshot()) << k.type;
  }
}

TEST(Volume, failures_keep_what_was_read)
{
  testbed::Log_Capture log;
  json_spirit::Value disk = fixture_disks()[0];
  // A string where a number is required fails the load after name, URN and UUID are read but
  // before the storage type is set.
  disk.get_obj()["quantityGB"] = "40";
  fc::Volume vol;
  EXPECT_FALSE(vol.load(disk));
  EXPECT_EQ("db01-sys", vol.name);
  EXPECT_EQ("urn:sites:4F1E2D3C:volumes:1001", vol.urn);
  EXPECT_EQ("0e4f9d10-1111-4a6b-8c2d-000000001001", vol.uuid);
  EXPECT_EQ("", vol.storage_type);
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load the information of Fusioncompute volume: key \"quantityGB\""));

  log.clear();
  // A value that is not an object fails at once with the generic prefix.
  EXPECT_FALSE(fc::Volume().load(parse("[1]")));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load the information of Fusioncompute volume: "));

  // A URN that would make a request path out of outside text is refused.
  log.clear();
  disk = fixture_disks()[0];
  // The ".." segments make the URN-to-URI conversion refuse, so no request path is ever built and
  // uri stays empty.
  disk.get_obj()["volumeUrn"] = "urn:sites:1:volumes:..:..:admin";
  fc::Volume bad;
  EXPECT_FALSE(bad.load(disk));
  EXPECT_EQ("", bad.uri);
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load the information of Fusioncompute volume: key \"volumeUrn\""));
}

TEST(Datastore, loads_with_hosts_and_storage_units)
{
  fc::Datastore ds;
  ASSERT_TRUE(ds.load(fixture_object("vrm_datastore.json")));
  EXPECT_EQ("dsware-pool-1", ds.name);
  EXPECT_EQ(10240, ds.actual_capacity_gb);
  EXPECT_EQ(4096, ds.actual_free_size_gb);
  EXPECT_EQ(6144, ds.used_size_gb);
  EXPECT_TRUE(ds.thin);
  EXPECT_EQ("NORMAL", ds.status);
  EXPECT_EQ("DSWARE", ds.storage_type);
  EXPECT_EQ("dsware-su-1", ds.su_name);
  EXPECT_EQ("urn:sites:4F1E2D3C:storageunits:7", ds.su_urn);
  EXPECT_EQ(100, ds.thin_rate);
  EXPECT_EQ("/service/sites/4F1E2D3C/datastores/31", ds.uri);
  EXPECT_EQ("urn:sites:4F1E2D3C:datastores:31", ds.urn);
  ASSERT_EQ(2u, ds.hosts.size());
  EXPECT_EQ("urn:sites:4F1E2D3C:hosts:2002", ds.hosts[1]);
  ASSERT_EQ(2u, ds.storage_units.size());
  EXPECT_EQ("sd-dsware-1", ds.storage_units[0].sd_name);
  EXPECT_EQ("urn:sites:4F1E2D3C:storageunits:8", ds.storage_units[1].urn);
  EXPECT_EQ("", ds.storage_units[1].su_name);  // optional, absent
  EXPECT_EQ("", ds.storage_units[1].sd_name);
}

TEST(Datastore, failures)
{
  // Each block copies this object, so every case alters a fresh fixture in only one place.
  const json_spirit::Object good = fixture_object("vrm_datastore.json");
  {
    testbed::Log_Capture log;
    json_spirit::Object o = good;
    o.erase("storageUnits");
    fc::Datastore ds;
    EXPECT_FALSE(ds.load(o));
    EXPECT_TRUE(ds.hosts.empty());  // both arrays are fetched before either is read
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load the information of Fusioncompute storage datastore: key \"storageUnits\""));
  }
  {
    testbed::Log_Capture log;
    json_spirit::Object o = good;
    // The two fixture hosts are read, then 5 stops the load, so "late" is never read and the count
    // stays 2.
    o["hosts"].get_array().push_back(json_spirit::Value(5));
    o["hosts"].get_array().push_back(json_spirit::Value("late"));
    fc::Datastore ds;
    EXPECT_FALSE(ds.load(o));
    EXPECT_EQ(2u, ds.hosts.size());
    EXPECT_TRUE(log.contains(LM_EMERGENCY, "v is not string!"));
  }
  {
    testbed::Log_Capture log;
    json_spirit::Object o = good;
    // A string where a storage unit object belongs fails the object check, logged at emergency
    // level.
    o["storageUnits"].get_array()[1] = json_spirit::Value("su");
    EXPECT_FALSE(fc::Datastore().load(o));
    EXPECT_TRUE(log.contains(LM_EMERGENCY, "v is not object!"));
  }
  {
    testbed::Log_Capture log;
    json_spirit::Object o = good;
    // The error line is followed by the unit dumped through the log mask, so "suName" shows but
    // the password value does not.
    o["storageUnits"].get_array()[1] = parse(R"({"suName":"x","sdName":"y","password":"p4ss"})");
    EXPECT_FALSE(fc::Datastore().load(o));
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load the information of Fusioncompute storage unit: key \"urn\" not found.\n{"));
    EXPECT_TRUE(log.contains("\"suName\":\"x\""));
    EXPECT_FALSE(log.contains("p4ss"));
  }
}

} // namespace

namespace {

// A size VRM reports that does not fit its field is refused: narrowed, 4294967297 GiB would read
// as 1 GiB, and sign-extended, -1 GiB as 18 EiB.
TEST(VRM_Sizes, out_of_range_sizes_fail_the_load)
{
  struct Case {
    const char* what;
    json_spirit::Value value;
  };
  // The accepted range is 0 to 2^31 - 1; each case lies just above it, at its unsigned widths, or
  // below zero.
  const Case cases[] = {
      {"2^32 + 1", json_spirit::Value(4294967297LL)},
      {"-1", json_spirit::Value(-1)},
      {"2^31", json_spirit::Value(2147483648LL)},
      {"2^64 - 1", json_spirit::Value(static_cast<std::uint64_t>(18446744073709551615ULL))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      testbed::Log_Capture log;
      json_spirit::Value disk = fixture_disks()[0];
      disk.get_obj()["quantityGB"] = c.value;
      fc::Volume vol;
      EXPECT_FALSE(vol.load(disk));
      EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load the information of Fusioncompute volume: key "
                                         "\"quantityGB\" is out of range"));
    }
    // Each of the three datastore size keys is checked alone on a fresh fixture object, so the
    // message names the one altered key.
    for (const char* key : {"actualCapacityGB", "actualFreeSizeGB", "usedSizeGB"}) {
      testbed::Log_Capture log;
      json_spirit::Object o = fixture_object("vrm_datastore.json");
      o[key] = c.value;
      fc::Datastore ds;
      EXPECT_FALSE(ds.load(o)) << key;
      EXPECT_TRUE(log.contains(LM_ERROR, std::string("Failed to load the information of Fusioncompute "
                                                     "storage datastore: key \"") + key + "\" is out of range"))
          << key;
    }
  }
  // The largest size that fits still loads.
  json_spirit::Value disk = fixture_disks()[0];
  disk.get_obj()["quantityGB"] = 2147483647;
  fc::Volume vol;
  ASSERT_TRUE(vol.load(disk));
  // 2147483647 << 30 is about 2^61, so the byte size still fits in 64 bits.
  EXPECT_EQ(2147483647ull << 30, vol.size());
}

} // namespace
