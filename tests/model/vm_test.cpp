/*
 * Checks how a FusionCompute VM record and a VM snapshot record load from VRM fixtures, and how a
 * snapshot is bound to the VM's volumes. FusionCompute_VM is filled with `<<`, while VM_Snapshot
 * and Vol_Snapshot use load. Tests change one key of a fixture and then check members, accessors
 * or lines a Log_Capture collected. Binding goes through vm.snapshot(snap), which keeps a weak
 * link to the snapshot and a weak link from each volume's curr_snapshot to its entry, logging each
 * volume it finds no entry for.
 */
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"
#include "backup/fusioncompute/agent/common/vm_snapshot.h"
#include "testbed/fixtures/log_capture.h"
#include "tests/model/fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace fc = fusioncompute;
using model_test::fixture;
using model_test::fixture_object;
using model_test::parse;

namespace {

// Gives the binding tests a shared VM_Snapshot_var; a failed load is reported through EXPECT, but
// the pointer is still returned.
fc::VM_Snapshot_var load_snapshot(const json_spirit::Value& v)
{
  auto snap = std::make_shared<fc::VM_Snapshot>();
  EXPECT_TRUE(snap->load(v));
  return snap;
}

// Returns a reference, so edits made through it change the object that is loaded afterwards.
json_spirit::Object& vm_config(json_spirit::Object& vm) { return vm["vmConfig"].get_obj(); }

TEST(VM, loads_configuration_disks_and_nics)
{
  fc::FusionCompute_VM vm;
  ASSERT_TRUE(vm << fixture_object("vrm_vm.json"));
  EXPECT_EQ("db01", vm.name());
  EXPECT_EQ("urn:sites:4F1E2D3C:vms:i-00000012", vm.urn());
  EXPECT_STREQ("vm", vm.type_str());
  EXPECT_EQ("5a1c0f0e-3c52-4d1b-9e0a-7b2f4c6d8e01", vm.uuid());
  EXPECT_EQ("urn:sites:4F1E2D3C:clusters:117", vm.location_urn());
  EXPECT_EQ("cluster-a", vm.location_name());
  EXPECT_EQ("prod", vm.group());
  EXPECT_EQ("urn:sites:4F1E2D3C:hosts:2001", vm.host_urn());
  EXPECT_EQ("cna01", vm.host_name());
  EXPECT_FALSE(vm.is_template());
  EXPECT_TRUE(vm.vm_tool_running());
  // The VM's own status() returns the power state enum, while the base-class status() returns
  // unified text.
  EXPECT_EQ(fc::FusionCompute_VM::RUNNING, vm.status());
  EXPECT_EQ("running", vm.FusionCompute_Base::status());
  EXPECT_EQ("Linux", vm.os_type());
  EXPECT_EQ(1021, vm.os_version());
  EXPECT_EQ(4, vm.cpu_quantity());
  EXPECT_EQ(8192, vm.memory_quantity());
  EXPECT_EQ("UEFI", vm.boot_firmware());
  ASSERT_EQ(3u, vm.volumes().size());
  EXPECT_EQ("/service/sites/4F1E2D3C/volumes/1003", vm.volumes()[2]->uri);
  // The third disk in the fixture is marked independent.
  EXPECT_TRUE(vm.volumes()[2]->indep);
  ASSERT_EQ(2u, vm.nics().size());
  EXPECT_EQ("storage-net", vm.nics()[1].port_group_name);
  // The second NIC has no ip in the fixture, which reads as an empty string.
  EXPECT_EQ("", vm.nics()[1].ip);
  // need_vm_tools is true for this running VM; the tests below show it turning false for a stopped
  // VM or for one left with only a FusionOne disk.
  EXPECT_TRUE(vm.need_vm_tools());
}

TEST(VM, defaults_without_options_and_configuration)
{
  json_spirit::Object o = fixture_object("vrm_vm.json");
  o.erase("osOptions");
  o.erase("vmConfig");
  o["status"] = "poweroff";
  o["pvDriverStatus"] = "notRunning";
  fc::FusionCompute_VM vm;
  ASSERT_TRUE(vm << o);
  // Without osOptions the OS falls back to Other and version 401; without vmConfig the counts are
  // zero, the firmware is BIOS and there are no disks or NICs.
  EXPECT_EQ("Other", vm.os_type());
  EXPECT_EQ(401, vm.os_version());
  EXPECT_EQ(0, vm.cpu_quantity());
  EXPECT_EQ(0, vm.memory_quantity());
  EXPECT_EQ("BIOS", vm.boot_firmware());
  EXPECT_TRUE(vm.volumes().empty());
  EXPECT_TRUE(vm.nics().empty());
  // The power state comes from the raw word, the unified text from the base.
  EXPECT_EQ(fc::FusionCompute_VM::UNKNOWN, vm.status());
  EXPECT_EQ("stopped", vm.FusionCompute_Base::status());
  // pvDriverStatus notRunning makes vm_tool_running false.
  EXPECT_FALSE(vm.vm_tool_running());
}

TEST(VM, tools_running_on_a_stopped_vm)
{
  json_spirit::Object o = fixture_object("vrm_vm.json");
  o["status"] = "stopped";
  fc::FusionCompute_VM vm;
  ASSERT_TRUE(vm << o);
  EXPECT_TRUE(vm.vm_tool_running());
  EXPECT_EQ(fc::FusionCompute_VM::STOPPED, vm.status());
  // The tools report running and the disks are unchanged, yet a stopped VM does not need them, so
  // need_vm_tools also depends on the power state.
  EXPECT_FALSE(vm.need_vm_tools());
}

TEST(VM, needs_tools_only_for_dsware_or_nfs_disks)
{
  json_spirit::Object o = fixture_object("vrm_vm.json");
  // disks refers into o, so each erase changes what the next load sees.
  json_spirit::Array& disks = vm_config(o)["disks"].get_array();
  disks.erase(disks.begin());  // FusionOne and NFS left
  fc::FusionCompute_VM vm;
  ASSERT_TRUE(vm << o);
  EXPECT_TRUE(vm.need_vm_tools());

  disks.pop_back();  // only FusionOne left
  fc::FusionCompute_VM only_f1;
  ASSERT_TRUE(only_f1 << o);
  EXPECT_FALSE(only_f1.need_vm_tools());
}

TEST(VM, skips_non_object_nics_and_fails_on_a_bad_disk)
{
  json_spirit::Object o = fixture_object("vrm_vm.json");
  // A string placed before the NICs is passed over without failing the load, so the count stays at
  // two.
  vm_config(o)["nics"].get_array().insert(vm_config(o)["nics"].get_array().begin(),
                                          json_spirit::Value("stray"));
  fc::FusionCompute_VM vm;
  ASSERT_TRUE(vm << o);
  EXPECT_EQ(2u, vm.nics().size());

  testbed::Log_Capture log;
  // The second disk loses datastoreUrn; the load fails at that disk but keeps the one before it,
  // so a failed load can leave a partly filled VM.
  vm_config(o)["disks"].get_array()[1].get_obj().erase("datastoreUrn");
  fc::FusionCompute_VM bad;
  EXPECT_FALSE(bad << o);
  EXPECT_EQ(1u, bad.volumes().size());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load the information of Fusioncompute volume: key \"datastoreUrn\""));
}

TEST(VM, required_keys_fail_with_the_vm_message)
{
  // Each of these keys is required, and removing any one fails the load with the VM's message
  // naming it.
  const char* const missing[] = {"uuid", "isTemplate", "location", "hostUrn", "pvDriverStatus"};
  for (const char* key : missing) {
    json_spirit::Object o = fixture_object("vrm_vm.json");
    o.erase(key);
    testbed::Log_Capture log;
    fc::FusionCompute_VM vm;
    EXPECT_FALSE(vm << o) << key;
    EXPECT_TRUE(log.contains(LM_ERROR, std::string("Failed to load info of FusionCompute VM: key \"") + key))
        << key;
  }
  json_spirit::Object o = fixture_object("vrm_vm.json");
  // osOptions itself is optional, but once present its osVersion is required.
  o["osOptions"].get_obj().erase("osVersion");
  testbed::Log_Capture log;
  EXPECT_FALSE(fc::FusionCompute_VM() << o);
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load info of FusionCompute VM: key \"osVersion\""));
}

TEST(VM, sizes_out_of_range_fail_the_load)
{
  struct Case {
    const char* path;  // object under "vmConfig", then key
    const char* key;
    long long value;
  };
  // 4294967297 is 2^32 + 1 and 2147483648 is one past the largest signed 32-bit value; both are
  // refused, and so are negatives, with the VM message naming the key.
  const Case cases[] = {
      {"memory", "quantityMB", 4294967297LL}, {"memory", "quantityMB", -1},
      {"cpu", "quantity", 2147483648LL},      {"cpu", "quantity", -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
    json_spirit::Object o = fixture_object("vrm_vm.json");
    vm_config(o)[c.path].get_obj()[c.key] = c.value;
    testbed::Log_Capture log;
    fc::FusionCompute_VM vm;
    EXPECT_FALSE(vm << o);
    EXPECT_TRUE(log.contains(LM_ERROR, std::string("Failed to load info of FusionCompute VM: key \"") + c.key +
                                           "\" is out of range"));
  }
  // The snapshot refuses a negative coreNum or memorySize under its own message.
  for (const char* key : {"coreNum", "memorySize"}) {
    json_spirit::Value snap = fixture("vrm_vm_snapshot.json");
    snap.get_obj()[key] = -1;
    testbed::Log_Capture log;
    EXPECT_FALSE(fc::VM_Snapshot().load(snap)) << key;
    EXPECT_TRUE(log.contains(LM_ERROR, std::string("Failed to load the information of FusionCompute VM "
                                                   "snapshot: key \"") + key + "\" is out of range"))
        << key;
  }
}

TEST(VM, volume_lookups)
{
  fc::FusionCompute_VM vm;
  json_spirit::Object o = fixture_object("vrm_vm.json");
  vm_config(o)["disks"].get_array()[2].get_obj()["diskName"] = "db01-sys";  // a shared name
  ASSERT_TRUE(vm << o);
  const fc::FusionCompute_VM& cvm = vm;
  // volumes()[2] was renamed, yet get_volume(2) finds the volume named db01-data, so the number
  // does not select by zero-based position.
  EXPECT_EQ("db01-data", cvm.get_volume(2)->name);
  EXPECT_EQ(vm.volumes()[0], vm.get_volume_by_name("db01-sys"));  // the first of the two
  EXPECT_EQ(vm.volumes()[2], vm.get_volume("0e4f9d10-1111-4a6b-8c2d-000000001003"));
  // An unknown uuid or number gives an empty pointer, on the const and the non-const VM alike.
  EXPECT_FALSE(cvm.get_volume("no-such-uuid"));
  EXPECT_FALSE(vm.get_volume(9));
}

TEST(VM_Snapshot, loads_volume_snapshots)
{
  fc::VM_Snapshot snap;
  ASSERT_TRUE(snap.load(fixture("vrm_vm_snapshot.json")));
  EXPECT_EQ("urn:sites:4F1E2D3C:vms:i-00000012:snapshots:88", snap.urn);
  EXPECT_EQ("backup", snap.type);
  EXPECT_EQ("ready", snap.status);
  EXPECT_EQ(4, snap.core_num);
  EXPECT_EQ(8192, snap.memory_size);
  ASSERT_EQ(3u, snap.vol_snapshots.size());
  // Index 1 is the entry that carries all the optional keys.
  const fc::Vol_Snapshot& f1 = *snap.vol_snapshots[1];
  EXPECT_EQ("chg-1002-3", f1.chg_id);
  EXPECT_EQ("snap-1002-88", f1.uuid);
  EXPECT_EQ("rbd-snap-42", f1.snapshot_inner);
  EXPECT_EQ("1767229323000", f1.vol_cbt_create_time);
  const fc::Vol_Snapshot& nfs = *snap.vol_snapshots[2];  // optional keys absent
  EXPECT_EQ("", nfs.vol_cbt_create_time);
  EXPECT_EQ("", nfs.snap_name_on_dev);
  EXPECT_EQ("", nfs.snapshot_inner);

  EXPECT_EQ(snap.vol_snapshots[0], snap.find("/service/sites/4F1E2D3C/volumes/1001"));
  // find compares the URI exactly: the same path in lower case is not found.
  EXPECT_FALSE(snap.find("/service/sites/4f1e2d3c/volumes/1001"));
  EXPECT_FALSE(snap.find("/service/sites/4F1E2D3C/volumes/9"));
}

TEST(VM_Snapshot, failures)
{
  {
    testbed::Log_Capture log;
    json_spirit::Value v = fixture("vrm_vm_snapshot.json");
    // The second entry becomes a number; the load fails there after keeping the first entry, so
    // one entry remains.
    v.get_obj()["volsnapshots"].get_array()[1] = json_spirit::Value(5);
    fc::VM_Snapshot snap;
    EXPECT_FALSE(snap.load(v));
    EXPECT_EQ(1u, snap.vol_snapshots.size());
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load the information of FusionCompute volume's snapshot: "));
  }
  {
    testbed::Log_Capture log;
    fc::VM_Snapshot snap;
    ASSERT_TRUE(snap.load(fixture("vrm_vm_snapshot.json")));
    json_spirit::Value v = fixture("vrm_vm_snapshot.json");
    v.get_obj()["coreNum"] = "4";
    EXPECT_FALSE(snap.load(v));
    EXPECT_EQ(3u, snap.vol_snapshots.size());  // not reached: the earlier content stays
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load the information of FusionCompute VM snapshot: key \"coreNum\""));
  }
  {
    testbed::Log_Capture log;
    fc::Vol_Snapshot vs;
    EXPECT_FALSE(vs.load(parse(R"({"snapUuid":"s","volumeUri":"/v","storageType":"normal","datastoreUrn":"d"})")));
    EXPECT_EQ("", vs.uuid);  // "chgID" is read first
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load the information of FusionCompute volume's snapshot: key \"chgID\""));
  }
}

TEST(VM_Snapshot, binding_links_each_volume_to_its_entry)
{
  fc::FusionCompute_VM vm;
  ASSERT_TRUE(vm << fixture_object("vrm_vm.json"));
  const fc::VM_Snapshot_var snap = load_snapshot(fixture("vrm_vm_snapshot.json"));
  testbed::Log_Capture log;
  vm.snapshot(snap);
  EXPECT_EQ(snap, vm.snapshot().lock());
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(snap->vol_snapshots[i], vm.volumes()[i]->curr_snapshot.lock()) << i;
  // Every volume has an entry here, so no line says "does not contain".
  EXPECT_EQ(0u, log.count("does not contain"));

  // An empty pointer changes nothing.
  vm.snapshot(fc::VM_Snapshot_var());
  EXPECT_EQ(snap, vm.snapshot().lock());
  EXPECT_EQ(snap->vol_snapshots[0], vm.volumes()[0]->curr_snapshot.lock());
}

TEST(VM_Snapshot, rebinding_never_keeps_a_link_to_an_earlier_snapshot)
{
  fc::FusionCompute_VM vm;
  ASSERT_TRUE(vm << fixture_object("vrm_vm.json"));
  const fc::VM_Snapshot_var first = load_snapshot(fixture("vrm_vm_snapshot.json"));
  vm.snapshot(first);

  // The second snapshot holds only the first volume; the earlier one stays alive elsewhere.
  json_spirit::Value v = fixture("vrm_vm_snapshot.json");
  v.get_obj()["name"] = "second";
  json_spirit::Array& vols = v.get_obj()["volsnapshots"].get_array();
  vols.erase(vols.begin() + 1, vols.end());
  const fc::VM_Snapshot_var second = load_snapshot(v);

  testbed::Log_Capture log;
  vm.snapshot(second);
  EXPECT_EQ(second->vol_snapshots[0], vm.volumes()[0]->curr_snapshot.lock());
  // Volumes 1 and 2 lose their links even though the first snapshot is still alive, and each logs
  // one line naming the snapshot and the volume's urn.
  EXPECT_TRUE(vm.volumes()[1]->curr_snapshot.expired());
  EXPECT_TRUE(vm.volumes()[2]->curr_snapshot.expired());
  EXPECT_EQ(2u, log.count("does not contain"));
  EXPECT_TRUE(log.contains(LM_ERROR, "The snapshot[second] does not contain the volume[urn:sites:4F1E2D3C:volumes:1002].\n"));
}

TEST(VM_Snapshot, empty_snapshot_leaves_every_volume_unlinked)
{
  fc::FusionCompute_VM vm;
  ASSERT_TRUE(vm << fixture_object("vrm_vm.json"));
  json_spirit::Value v = fixture("vrm_vm_snapshot.json");
  v.get_obj()["volsnapshots"] = json_spirit::Array();
  const fc::VM_Snapshot_var snap = load_snapshot(v);
  EXPECT_TRUE(snap->vol_snapshots.empty());
  testbed::Log_Capture log;
  vm.snapshot(snap);
  // With no entries, each of the three volumes logs one line.
  EXPECT_EQ(3u, log.count("does not contain"));
}

} // namespace
