// The facade's VM, NIC and storage operations and its one-page inventory queries, against the
// basic scenario (one site, a VM with a written disk and a NIC, a template, a VRM node).
#include "vcenter_fixture.h"

#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "testbed/fixtures/fake_clock.h"

namespace vcenter_test {
namespace {

using fusioncompute::FusionCompute_VCenter;
using fusioncompute::FusionCompute_VM;

// The same site appears in URN form as "urn:sites:4F1E2D3C:..." in the assertions below.
const std::string SITE = "/service/sites/4F1E2D3C";
const std::string VM1 = SITE + "/vms/i-00000001";
const std::string TPL = SITE + "/vms/i-00000002";
const std::string DS1 = SITE + "/datastores/ds1";

// A VM's status in the simulator's state dump.
std::string vm_status(const json_spirit::Value& state, const std::string& id)
{
  // Walks the "vms" array of the state dump. An unknown id returns "", which never equals a real
  // status.
  for (const json_spirit::Value& v : state.get_obj().at("vms").get_array())
    if (v.get_obj().at("id").get_str() == id)
      return v.get_obj().at("status").get_str();
  return "";
}

// Every test starts with vc_ logged in and the request log cleared.
class VmOpsTest : public Vcenter_Test {
protected:
  void SetUp() override
  {
    Vcenter_Test::SetUp();
    login_or_fail();
  }
  // clock_ is declared before use_clock_ so that it exists when the scope installs it and outlives
  // it on destruction. Waits in the code under test are then counted by clock_.slept() instead of
  // taking real time.
  testbed::Fake_Clock clock_;
  qorv::Scoped_Clock use_clock_{clock_};
};

TEST_F(VmOpsTest, LoadsAVmWithItsDisksAndNics)
{
  FusionCompute_VM vm;
  ASSERT_TRUE(vc_.get_vm(VM1, vm)) << all_log_text();
  EXPECT_EQ(vm.name(), "vm1");
  EXPECT_EQ(vm.uuid(), "7f1c0a2e-0001");
  EXPECT_EQ(vm.status(), FusionCompute_VM::RUNNING);
  EXPECT_EQ(vm.host_urn(), "urn:sites:4F1E2D3C:hosts:h1");
  EXPECT_FALSE(vm.is_template());
  ASSERT_EQ(vm.volumes().size(), 1u);
  const fusioncompute::Volume& disk = *vm.volumes()[0];
  EXPECT_EQ(disk.name, "disk-1");
  EXPECT_EQ(disk.uri, SITE + "/volumes/vol1");
  EXPECT_EQ(disk.quantity, 1);
  EXPECT_TRUE(disk.is_nfs_storage());
  ASSERT_EQ(vm.nics().size(), 1u);
  EXPECT_EQ(vm.nics()[0].mac, "28:6e:d4:88:00:01");

  FusionCompute_VM tpl;
  ASSERT_TRUE(vc_.get_vm(TPL, tpl));
  EXPECT_TRUE(tpl.is_template());
}

TEST_F(VmOpsTest, GetVmRefusesBadUrisWithoutARequest)
{
  // The bad URIs cover path traversal, a space, a query, a fragment, a header injection via
  // newline, encoded dots, an empty id or site segment, a non-VM path, an absolute URL and a
  // missing leading slash.
  const char* const bad[] = {
      "/service/sites/4F1E2D3C/vms/../hosts/h1",  "/service/sites/4F1E2D3C/vms/a b",
      "/service/sites/4F1E2D3C/vms/a?limit=1",    "/service/sites/4F1E2D3C/vms/a#b",
      "/service/sites/4F1E2D3C/vms/a\nX-Evil: 1", "/service/sites/4F1E2D3C/vms/a%2e%2e",
      "/service/sites/4F1E2D3C/vms/",             "/service/sites//vms/i-00000001",
      "/service/versions",                        "https://127.0.0.1/service/sites/x/vms/y",
      "service/sites/4F1E2D3C/vms/i-00000001",
  };
  for (const char* uri : bad) {
    FusionCompute_VM vm;
    EXPECT_FALSE(vc_.get_vm(uri, vm)) << uri;
  }
  // The log was cleared at login, so an empty log here shows that every bad URI was refused before
  // any HTTP request.
  EXPECT_TRUE(requests().empty());

  FusionCompute_VM vm;
  // An empty URI trips a precondition logged at LM_EMERGENCY. A well-formed but unknown VM (next
  // call) does reach VRM and logs at LM_ERROR instead.
  EXPECT_FALSE(vc_.get_vm("", vm));
  EXPECT_TRUE(check_failed("vm_uri is empty"));
  EXPECT_FALSE(vc_.get_vm(SITE + "/vms/i-99999999", vm));
  EXPECT_TRUE(logged(LM_ERROR, "Failed to query vm: " + SITE + "/vms/i-99999999\n"));

  // A facade that was never logged in has no VRM session, which is a precondition failure.
  FusionCompute_VCenter fresh;
  EXPECT_FALSE(fresh.get_vm(VM1, vm));
  EXPECT_TRUE(check_failed("vrm_ is NULL"));
}

TEST_F(VmOpsTest, StopsAndStartsAVm)
{
  FusionCompute_VM vm;
  ASSERT_TRUE(vc_.get_vm(VM1, vm));
  clear_requests();
  ASSERT_TRUE(vc_.stop_vm(vm, nullptr, 600, false)) << all_log_text();
  // The status is read from the simulator's state, not from the local vm object.
  EXPECT_EQ(vm_status(control("GET", "state"), "i-00000001"), "stopped");
  const std::vector<Seen> stops = requests("POST", "/action/stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].body.get_obj().at("mode").get_str(), "safe");

  ASSERT_TRUE(vc_.start_vm(vm, nullptr, 600));
  EXPECT_EQ(vm_status(control("GET", "state"), "i-00000001"), "running");

  ASSERT_TRUE(vc_.stop_vm(vm, nullptr, 600, true));
  // The first stop request is still in the log, so back() picks the forced one.
  EXPECT_EQ(requests("POST", "/action/stop").back().body.get_obj().at("mode").get_str(), "force");
}

TEST_F(VmOpsTest, TaskFailureCancelAndTimeoutAllFailTheOperation)
{
  FusionCompute_VM vm;
  ASSERT_TRUE(vc_.get_vm(VM1, vm));

  // The stop task reports running and then FAILED, so polling ends in failure rather than waiting
  // out the timeout.
  fault(R"({"action": "task", "method": "POST", "path": "/action/stop",
            "states": ["running", "FAILED"]})");
  EXPECT_FALSE(vc_.stop_vm(vm, nullptr, 600, false));
  EXPECT_TRUE(logged(LM_ERROR, "Failed to stop FusionCompute VM[vm1].\n"));

  log_.clear();
  // The cancel callback always returns true, so the first cancel check abandons the start task.
  EXPECT_FALSE(vc_.start_vm(vm, [] { return true; }, 600));
  EXPECT_TRUE(logged(LM_ERROR, "Task canceled.\n"));
  EXPECT_TRUE(logged(LM_ERROR, "Failed to start FusionCompute VM[vm1].\n"));

  log_.clear();
  // This task never leaves "running", so only the 300 s timeout ends the wait. On the fake clock,
  // the time spent sleeping must stay within it.
  fault(R"({"action": "task", "method": "POST", "path": "/action/start", "states": ["running"]})");
  const ACE_Time_Value before = clock_.slept();
  EXPECT_FALSE(vc_.start_vm(vm, nullptr, 300));
  EXPECT_TRUE(logged(LM_ERROR, "Failed to start FusionCompute VM[vm1].\n"));
  EXPECT_LE((clock_.slept() - before).sec(), 300);

  log_.clear();
  clear_requests();
  // A default-constructed VM has an empty uri, so start and stop are both refused without a
  // request.
  FusionCompute_VM empty;
  EXPECT_FALSE(vc_.start_vm(empty, nullptr, 600));
  EXPECT_FALSE(vc_.stop_vm(empty, nullptr, 600, true));
  EXPECT_TRUE(check_failed("vm.uri() is empty"));
  EXPECT_TRUE(requests().empty());
}

TEST_F(VmOpsTest, CreatesVirtualNics)
{
  // The empty mac and the -1 sequence number make the facade leave both fields out of the body.
  ASSERT_TRUE(vc_.create_virtual_nics(VM1, "nic-2", "urn:sites:4F1E2D3C:portgroups:pg1", "", -1,
                                      nullptr, 600))
      << all_log_text();
  const std::vector<Seen> posts = requests("POST", "/virtualNics");
  ASSERT_EQ(posts.size(), 1u);
  const json_spirit::Object& body = posts[0].body.get_obj();
  EXPECT_EQ(body.size(), 2u);  // name and portGroupUrn: no mac, no sequence number
  FusionCompute_VM vm;
  ASSERT_TRUE(vc_.get_vm(VM1, vm));
  EXPECT_EQ(vm.nics().size(), 2u);

  // An empty port group URN makes the call fail, with the NIC name in the message.
  EXPECT_FALSE(vc_.create_virtual_nics(VM1, "nic-3", "", "", -1, nullptr, 600));
  EXPECT_TRUE(logged(LM_ERROR, "Failed to create virtual nics or its task is failed, name: nic-3.\n"));
}

TEST_F(VmOpsTest, StorageLookups)
{
  // The list is seeded with "kept" to show that the query appends instead of replacing.
  fusioncompute::Volume::LUN_WWNs luns{"kept"};
  ASSERT_TRUE(vc_.query_lun_wwns(DS1, luns)) << all_log_text();
  EXPECT_EQ(luns, (fusioncompute::Volume::LUN_WWNs{"kept", "lun-1"}));
  EXPECT_FALSE(vc_.query_lun_wwns(SITE + "/datastores/none", luns));

  std::string ip;
  // This call takes ds1 in URN form, while query_lun_wwns takes the URI form.
  ASSERT_TRUE(vc_.get_dsware_manage_ip("urn:sites:4F1E2D3C:datastores:ds1", ip)) << all_log_text();
  EXPECT_EQ(ip, "10.9.9.9");
  EXPECT_FALSE(vc_.get_dsware_manage_ip("", ip));
  EXPECT_TRUE(check_failed("datastore_urn is empty"));
}

TEST_F(VmOpsTest, QueriesTheChangedBlocksOfASnapshot)
{
  FusionCompute_VM vm;
  ASSERT_TRUE(vc_.get_vm(VM1, vm));
  // Creating a snapshot gives the volume a current snapshot, reached through the weak
  // curr_snapshot.
  fusioncompute::Snapshot_Manager snaps(vc_.vrm(), nullptr);
  ASSERT_TRUE(snaps.create(vm, 600, nullptr)) << all_log_text();
  const std::shared_ptr<fusioncompute::Vol_Snapshot> vs = vm.volumes()[0]->curr_snapshot.lock();
  ASSERT_TRUE(vs);

  clear_requests();
  // Each of the three calls below trips a different precondition, and none of them may reach the
  // simulator.
  EXPECT_EQ(vc_.query_bitmap(vm.volumes()[0]->uri, vs->uuid, vs->vol_cbt_create_time, "", 0, 0,
                             nullptr),
            -1);
  EXPECT_TRUE(check_failed("blk_num(0) <= 0"));
  EXPECT_EQ(vc_.query_bitmap("", vs->uuid, "", "", 0, 8, nullptr), -1);
  EXPECT_TRUE(check_failed("vol_uri is empty"));
  EXPECT_EQ(vc_.query_bitmap(vm.volumes()[0]->uri, "", "", "", 0, 8, nullptr), -1);
  EXPECT_TRUE(check_failed("snap_uuid is empty"));
  EXPECT_TRUE(requests().empty());

  // 1 GiB in 2 MiB blocks; only the first 4 KiB hold data.
  std::string bitmap;
  // 512 blocks × 2 MiB = 1 GiB. The return value 1 matches the single block that holds the written
  // data.
  EXPECT_EQ(vc_.query_bitmap(vm.volumes()[0]->uri, vs->uuid, vs->vol_cbt_create_time, "", 0, 512,
                             &bitmap),
            1);
  EXPECT_EQ(bitmap.substr(0, 4), "0100");
}

TEST_F(VmOpsTest, OnePageQueries)
{
  fusioncompute::FusionCompute_VMs vms;
  ASSERT_TRUE(vc_.query_vms(SITE + "/vms", "", "", 0, 50, vms));
  // VRM's own node is dropped; the template stays for the lister to filter.
  ASSERT_EQ(vms.size(), 2u);
  EXPECT_EQ(vms[0].name(), "vm1");
  EXPECT_EQ(vms[1].name(), "tpl");
  EXPECT_TRUE(logged(LM_DEBUG, "Ignore manager node of vrm, name: VRM01, urn: "
                               "urn:sites:4F1E2D3C:vms:i-00000003.\n"));
  std::vector<Seen> gets = requests("GET", "/vms");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].query, "offset=0&limit=50");

  clear_requests();
  fusioncompute::FusionCompute_Hosts hosts;
  ASSERT_TRUE(vc_.query_hosts(SITE + "/hosts", "urn:sites:4F1E2D3C:clusters:c1", "host 1", 0, 10,
                              hosts));
  // ':' is sent as %3a and the space as '+'. An empty scope or name is left out of the query, as
  // the next call shows.
  EXPECT_EQ(requests("GET", "/hosts")[0].query,
            "offset=0&limit=10&scope=urn%3asites%3a4F1E2D3C%3aclusters%3ac1&name=host+1");
  ASSERT_TRUE(vc_.query_hosts(SITE + "/hosts", "", "", 0, 10, hosts));
  EXPECT_EQ(hosts.size(), 2u);  // cleared before each page
  // A negative offset is forwarded unchanged, and the failure comes from VRM's reply.
  EXPECT_FALSE(vc_.query_hosts(SITE + "/hosts", "", "", -1, 10, hosts));  // VRM refuses
  EXPECT_EQ(requests("GET", "/hosts").back().query, "offset=-1&limit=10");

  fusioncompute::Datastores datastores;
  ASSERT_TRUE(vc_.query_datastores(SITE + "/datastores", "", "", 0, 50, datastores));
  ASSERT_TRUE(vc_.query_datastores(SITE + "/datastores", "", "", 0, 50, datastores));
  // Each call returns one datastore, so two identical calls leave two entries.
  EXPECT_EQ(datastores.size(), 2u);  // appended

  clear_requests();
  fusioncompute::FusionCompute_Folders folders;
  // An empty parent and type -1 add no query parameters at all. The second call encodes both.
  ASSERT_TRUE(vc_.query_folders(SITE + "/folder", "", -1, folders));
  ASSERT_TRUE(vc_.query_folders(SITE + "/folder", "urn:sites:4F1E2D3C:folders:f1", 1, folders));
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0]->name, "top");
  EXPECT_EQ(folders[1]->name, "left");
  gets = requests("GET", "/folder");
  EXPECT_EQ(gets[0].query, "");
  EXPECT_EQ(gets[1].query, "parentObjUrn=urn%3asites%3a4F1E2D3C%3afolders%3af1&type=1");

  fusioncompute::Portgroups pgs;
  ASSERT_TRUE(vc_.query_portgroups(SITE + "/portgroups", "", 0, 50, pgs));
  // With no name the body has two keys; a name is sent as the first element of a "names" array.
  ASSERT_TRUE(vc_.query_portgroups(SITE + "/portgroups", "managePortgroup", 0, 50, pgs));
  EXPECT_EQ(pgs.size(), 2u);
  const std::vector<Seen> posts = requests("POST", "/portgroups");
  EXPECT_EQ(posts[0].body.get_obj().size(), 2u);
  EXPECT_EQ(posts[1].body.get_obj().at("names").get_array().at(0).get_str(), "managePortgroup");

  fusioncompute::FusionCompute_Sites sites;
  // The reply keeps its status but loses the "sites" key, so parsing it fails.
  fault(R"({"action": "modify", "method": "GET", "path": "^/service/sites$",
            "remove_keys": ["sites"]})");
  EXPECT_FALSE(vc_.query_sites(sites));
  EXPECT_NE(all_log_text().find("Failed to parse the information of FusionCompute site: "),
            std::string::npos);

  // A reply that is not an object ends the same way, the reply shown in the message.
  fault(R"({"action": "raw", "method": "GET", "path": "^/service/sites$", "http_status": 200,
            "body_text": "[1]"})");
  EXPECT_FALSE(vc_.query_sites(sites));
  EXPECT_NE(all_log_text().find(", response: [1]\n"), std::string::npos) << all_log_text();
  EXPECT_EQ(all_log_text().find("val is not object"), std::string::npos);
  fusioncompute::FusionCompute_Clusters clusters;
  // The trailing '$' anchors the rule to paths ending in /clusters.
  fault(R"({"action": "raw", "method": "GET", "path": "/clusters$", "http_status": 200,
            "body_text": "[1]"})");
  EXPECT_FALSE(vc_.query_clusters(SITE + "/clusters", clusters));
  EXPECT_NE(all_log_text().find("Failed to parse information of FusionCompute cluster: "),
            std::string::npos);
  // The cluster message ends with both the reply and the URI that was queried.
  EXPECT_NE(all_log_text().find(", response: [1], uri: " + SITE + "/clusters\n"),
            std::string::npos);
}

} // namespace
} // namespace vcenter_test
