// The jobs' work on VRM, against the VRM simulator: the backup job's VM collection (entries that
// name VMs and containers, duplicates, templates, exclusions, VMs without their tools,
// unloadable VMs, broken entries, the login it starts with) and the restore job's new target VMs.
#include "backup/fusioncompute/agent/job/backup_executor.h"
#include "backup/fusioncompute/agent/common/restored_mark.h"
#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "backup/fusioncompute/agent/job/restore_executor.h"
#include "backup/json_spirit/json_extract.h"
#include "platform/json/json_parser.h"
#include "platform/jsonrpc/global_json_rpc.h"
#include "platform/runtime/state_folder.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/fixtures/scratch_root.h"
#include "testbed/vrm_peers/vrm_peers.h"
#include "testbed/vrm_sim/vrm_sim_process.h"
#include "tests/job/backup_peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fc = fusioncompute;

using job_test::Backup_Peer;
using job_test::Bare_Job;

class Restore_Peer : public fc::Restore_Executor {
public:
  using Restore_Executor::Restore_Executor;
  bool execute_i(const Job::Action_Options*) override { return false; }
  // What execute_i sets up before any VM is made or deleted.
  void use_param(const fc::VM_Base_Param& param) { cleanup_param_ = &param; }
  // The servant task `id` restores into the VM this run made at `uri`.
  void made_for_task(int id, const std::string& uri)
  {
    tasks_.add(id, "src-" + std::to_string(id));
    created_by_task_[id] = {uri, nullptr, "copy"};
  }
};

// A failed servant's answer to task `id`, naming the VM its clean-up deleted.
JSON_RPC_Object_var deleted_answer(int id, const std::string& deleted_uri)
{
  JSON_RPC_Object o;
  o.type = JSON_RPC_Object::TYPE_RESPONSE;
  o.id = json_spirit::Value(id);
  json_spirit::Object result;
  result["code"] = 1;
  result["vm_uuid"] = "src-" + std::to_string(id);
  result["error"] = "a disk failed";
  result["deleted_vm_uri"] = deleted_uri;
  o.result = result;
  return make_json_rpc_object(std::move(o));
}

json_spirit::Value parse(const std::string& text)
{
  json_spirit::Value v;
  std::string error;
  EXPECT_TRUE(json_spirit::read(text, v, &error)) << error << ": " << text;
  return v;
}

const std::string S = "https://vrm.example:7443/service/sites/4F1E2D3C";

// One simulator for the suite: the tests only read VRM's inventory.
class Vrm_Job_Test : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    const std::string basic = testbed::Vrm_Sim_Process::basic_scenario();
    sim_ = std::make_unique<testbed::Vrm_Sim_Process>(
        basic.substr(0, basic.rfind("/testbed/")) + "/tests/job/fixtures/vrm_job_scenario.json");
    started_ = sim_->start();
  }
  static void TearDownTestSuite()
  {
    sim_.reset();
  }

  void SetUp() override
  {
    ASSERT_TRUE(started_) << sim_->error();
    ASSERT_TRUE(sim_->clear_log());
    job_test::register_vrm_account(sim_->http_port(), "inst-7");
  }
  void TearDown() override { unregister_global_json_rpc("fusioncompute.query"); }

  ACE_Intrusive_Auto_Ptr<Job> make_restore_job()
  {
    auto def = std::make_shared<Job_Definition>();
    def->id(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-r");
    def->name("restore");
    def->type(JOB_DEFINITION_RESTORE);
    def->host_id("inst-7");
    def->source = std::make_shared<fc::Restore_Source>();
    def->options = std::make_shared<fc::Restore_Options>();
    return ACE_Intrusive_Auto_Ptr<Job>(new Bare_Job(def), false);
  }

  // Requests the simulator received, as {method, path, body}, of one method and with a path
  // that contains `part`.
  struct Seen {
    std::string path;
    json_spirit::Value body;
  };
  static std::vector<Seen> requests(const std::string& method, const std::string& part)
  {
    std::vector<Seen> out;
    for (const json_spirit::Value& r : sim_->requests()) {
      if (r.type() != json_spirit::obj_type)
        continue;
      const json_spirit::Object& o = r.get_obj();
      const std::string path = json_spirit::object_get_or_default(o, "path", "");
      if (json_spirit::object_get_or_default(o, "method", "") != method ||
          path.find(part) == std::string::npos)
        continue;
      const json_spirit::Value* const body = json_spirit::object_get_value(o, "body");
      out.push_back({path, body != nullptr ? *body : json_spirit::Value()});
    }
    return out;
  }

  ACE_Intrusive_Auto_Ptr<Job> make_job(const std::string& source, const std::string& host_id = "inst-7")
  {
    auto def = std::make_shared<Job_Definition>();
    def->id(::testing::UnitTest::GetInstance()->current_test_info()->name());
    def->name("nightly");
    def->type(JOB_DEFINITION_BACKUP);
    def->host_id(host_id);
    auto src = std::make_shared<fc::Backup_Source>();
    src->value() = parse(source);
    def->source = src;
    def->options = std::make_shared<fc::Backup_Options>();
    return ACE_Intrusive_Auto_Ptr<Job>(new Bare_Job(def), false);
  }

  static std::unique_ptr<testbed::Vrm_Sim_Process> sim_;
  static bool started_;
};

std::unique_ptr<testbed::Vrm_Sim_Process> Vrm_Job_Test::sim_;
bool Vrm_Job_Test::started_ = false;

TEST_F(Vrm_Job_Test, entries_resolve_to_the_vms_to_back_up)
{
  const std::string source = R"({"entries": [
      {"type": "VirtualMachine", "name": "web1", "url": ")" + S + R"(/vms/i-1"},
      {"type": "Cluster", "name": "cluster-1", "url": ")" + S + R"(/clusters/c1"},
      {"type": "HostSystem", "name": "host-2", "url": ")" + S + R"(/hosts/h2"},
      {"type": "VirtualMachine", "name": "tpl", "url": ")" + S + R"(/vms/i-5"},
      {"type": "VirtualMachine", "name": "gone", "url": ")" + S + R"(/vms/i-99"},
      {"type": "VirtualMachine", "name": "no url"},
      {"type": "VirtualMachine", "name": "bad", "url": "not a url"},
      "not an object"]})";
  ACE_Intrusive_Auto_Ptr<Job> job = make_job(source);
  Backup_Peer e(*job);
  testbed::Log_Capture log;
  ASSERT_TRUE(e.collect_vm({"tmp-*"}));

  // web1 twice (itself and its cluster) is there once; ascending URIs.
  EXPECT_EQ(e.names(), (std::vector<std::string>{"web1 /service/sites/4F1E2D3C/vms/i-1",
                                                 "web2 /service/sites/4F1E2D3C/vms/i-2",
                                                 "nodisk /service/sites/4F1E2D3C/vms/i-6"}));
  struct Line {
    ACE_Log_Priority p;
    const char* text;
  } lines[] = {
      {LM_INFO, "VM[tpl] is template, skip backing it up."},
      {LM_INFO, "Excluded FusionCompute VM 'tmp-scratch'."},
      {LM_WARNING, "Skip backing up FusionCompute VM 'notools' without running Tools."},
      {LM_ERROR, "Failed to query VM from FusionCompute: /service/sites/4F1E2D3C/vms/i-99, skip "
                 "backing it up."},
      {LM_ERROR, "Failed to parse entry in backup source, job_uuid: "
                 "entries_resolve_to_the_vms_to_back_up, name: nightly."},
      {LM_ERROR, "Failed to parse url 'not a url' in backup source entries, job_uuid: "
                 "entries_resolve_to_the_vms_to_back_up, name: nightly."},
      {LM_DEBUG, "There are 3 VM ready for backup."},
  };
  for (const Line& l : lines)
    EXPECT_TRUE(log.contains(l.p, l.text)) << l.text;

  // Each entry or VM asked for and not backed up raises an alert that names it (level 7, code 3);
  // the VM without tools one of its own (level 9, code 9); nothing for the excluded VM or the
  // template.
  std::vector<std::string> named;
  for (const Job_Alert& a : job->alerts()) {
    EXPECT_EQ(a.level, a.code == 9 ? 9 : 7);
    EXPECT_TRUE(a.code == 3 || a.code == 9) << a.code;
    ASSERT_EQ(a.params.type(), json_spirit::array_type);
    named.push_back(a.params.get_array().at(0).get_str());
  }
  EXPECT_EQ(named, (std::vector<std::string>{"entry 6", "bad", "entry 8", "notools",
                                             "/service/sites/4F1E2D3C/vms/i-99"}));
  // Asked for and not backed up: the unloadable VM, the entry without url, the bad url and the
  // entry that is no object fail the job; the template, the excluded VM and the VM without
  // tools are left out on purpose.
  EXPECT_EQ(e.skipped(), 4);
}

// One VM reached twice: as itself, through a second spelling of its URI (VRM answers i-7 with
// i-1's uuid) and through its host: it is backed up once, under the first URI.
TEST_F(Vrm_Job_Test, one_vm_reached_twice_is_backed_up_once)
{
  const std::string source = R"({"entries": [
      {"type": "VirtualMachine", "name": "web1", "url": ")" + S + R"(/vms/i-1"},
      {"type": "VirtualMachine", "name": "web1 again", "url": ")" + S + R"(/vms/i-7"},
      {"type": "Cluster", "name": "cluster-1", "url": ")" + S + R"(/clusters/c1"}]})";
  ACE_Intrusive_Auto_Ptr<Job> job = make_job(source);
  Backup_Peer e(*job);
  testbed::Log_Capture log;
  ASSERT_TRUE(e.collect_vm({}));
  EXPECT_EQ(e.names(), (std::vector<std::string>{"web1 /service/sites/4F1E2D3C/vms/i-1",
                                                 "web2 /service/sites/4F1E2D3C/vms/i-2"}));
  EXPECT_TRUE(log.contains(LM_INFO, "VM[web1] is named twice in the backup source "
                                    "(/service/sites/4F1E2D3C/vms/i-7)"));
  EXPECT_TRUE(job->alerts().empty());
}

TEST_F(Vrm_Job_Test, nothing_left_to_back_up)
{
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> exclusion;
    const char* message;
    int login_alerts;
  } cases[] = {
      {"every VM excluded", R"({"entries": [{"type": "HostSystem", "name": "h1", "url": ")" + S +
                                R"(/hosts/h1"}]})",
       {"web*"}, "There are 0 VM ready for backup.", 0},
      {"no entries", R"({"id": "x"})", {}, "Entries not found in backup source, job_uuid: ", 0},
      {"source not an object", "[]", {}, "src_->value() is not object!", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACE_Intrusive_Auto_Ptr<Job> job = make_job(c.source);
    Backup_Peer e(*job);
    testbed::Log_Capture log;
    EXPECT_FALSE(e.collect_vm(c.exclusion));
    EXPECT_TRUE(log.contains(c.message)) << c.message;
    EXPECT_TRUE(e.names().empty());
  }
}

TEST_F(Vrm_Job_Test, a_source_beyond_the_entry_limit_is_refused_before_vrm_is_asked)
{
  const auto source_of = [](std::size_t n) {
    std::string text = R"({"entries": [)";
    for (std::size_t i = 0; i < n; ++i)
      text += std::string(i == 0 ? "" : ",") + R"({"type": "VirtualMachine", "name": "web1", "url": ")" +
              S + R"(/vms/i-1"})";
    return text + "]}";
  };
  struct Case {
    std::size_t entries;
    bool refused;
  };
  const Case cases[] = {{fc::Backup_Executor::MAX_SOURCE_ENTRIES, false},
                        {fc::Backup_Executor::MAX_SOURCE_ENTRIES + 1, true},
                        {100000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    ACE_Intrusive_Auto_Ptr<Job> job = make_job(source_of(c.entries));
    Backup_Peer e(*job);
    testbed::Log_Capture log;
    ASSERT_TRUE(sim_->clear_log());
    EXPECT_EQ(e.collect_vm({}), !c.refused);
    const std::string refusal = "names " + std::to_string(c.entries) + " entries; a job takes at most " +
                                std::to_string(fc::Backup_Executor::MAX_SOURCE_ENTRIES) + ".";
    EXPECT_EQ(log.contains(LM_ERROR, refusal), c.refused);
    if (c.refused)
      EXPECT_TRUE(sim_->requests().empty()) << "VRM was asked";
  }
}

TEST_F(Vrm_Job_Test, a_long_source_logs_its_progress)
{
  // 250 VM URIs (most of them unknown to VRM): a line for every 100 queried.
  std::string source = R"({"entries": [)";
  for (int i = 1; i <= 250; ++i)
    source += std::string(i == 1 ? "" : ",") + R"({"type": "VirtualMachine", "name": "vm", "url": ")" +
              S + "/vms/i-" + std::to_string(i) + R"("})";
  source += "]}";
  ACE_Intrusive_Auto_Ptr<Job> job = make_job(source);
  Backup_Peer e(*job);
  testbed::Log_Capture log;
  e.collect_vm({});
  EXPECT_TRUE(log.contains(LM_INFO, "Queried 100 of the 250 VMs of the backup source from VRM."));
  EXPECT_TRUE(log.contains(LM_INFO, "Queried 200 of the 250 VMs of the backup source from VRM."));
  EXPECT_EQ(log.count("VMs of the backup source from VRM."), 2u);
}

TEST_F(Vrm_Job_Test, a_failed_login_is_an_alert)
{
  const std::string source = R"({"entries": [{"type": "VirtualMachine", "name": "web1", "url": ")" +
                             S + R"(/vms/i-1"}]})";
  ACE_Intrusive_Auto_Ptr<Job> job = make_job(source, "inst-unknown");
  Backup_Peer e(*job);
  testbed::Log_Capture log;
  EXPECT_FALSE(e.collect_vm({}));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get vrm info of inst-unknown\n"));
  ASSERT_EQ(job->alerts().size(), 1u);
  EXPECT_EQ(job->alerts()[0].level, 7);
  EXPECT_EQ(job->alerts()[0].code, 2);

  // With the account the same executor logs in once and keeps the session.
  ACE_Intrusive_Auto_Ptr<Job> good = make_job(source);
  Backup_Peer ok(*good);
  ASSERT_TRUE(ok.login_vcenter());
  ASSERT_TRUE(ok.collect_vm({}));
  EXPECT_EQ(ok.names(), std::vector<std::string>{"web1 /service/sites/4F1E2D3C/vms/i-1"});
  int logins = 0;
  for (const json_spirit::Value& r : sim_->requests())
    if (r.type() == json_spirit::obj_type &&
        json_spirit::object_get_or_default(r.get_obj(), "path", "") == "/service/session" &&
        json_spirit::object_get_or_default(r.get_obj(), "method", "") == "POST")
      ++logins;
  EXPECT_EQ(logins, 1);
}

// ---- the restore job's new target VMs ----

const std::string SITE_URN = "urn:sites:4F1E2D3C";

FusionCompute_Backup_Set backed_up_vm()
{
  FusionCompute_Backup_Set b;
  b.vm_name = "web1";
  b.location_urn = SITE_URN + ":clusters:c1";
  b.os_type = "Linux";
  b.os_version = 42;
  b.cpu_count = 2;
  b.memory_mbytes = 2048;
  b.boot_firmware = "UEFI";
  struct Vol {
    const char* uuid;
    const char* pci;
    const char* ds;
    int seq;
  } vols[] = {{"v-1", "SCSI", "ds1", 1}, {"v-2", "VIRTIO", "ds1", 2}, {"v-3", "IDE", "ds1", 3}};
  for (const Vol& v : vols) {
    FusionCompute_Backup_Set::Volume vol;
    vol.uuid = v.uuid;
    vol.pci_type = v.pci;
    vol.datastore_urn = SITE_URN + ":datastores:" + v.ds;
    vol.quantity = v.seq;
    vol.sequence_num = v.seq;
    vol.thin = false;
    b.volumes.push_back(vol);
  }
  for (const char* n : {"nic-a", "nic-b"}) {
    FusionCompute_Backup_Set::Network_Adapter nic;
    nic.name = n;
    nic.mac = std::string("28:6e:d4:88:00:0") + (n[4] == 'a' ? "1" : "2");
    nic.sequence_num = n[4] == 'a' ? 5 : 6;
    b.network_adapters.push_back(nic);
  }
  return b;
}

// v-2 goes to the DSWARE datastore, v-3 keeps its own (its mapping names none); nic-a is mapped.
// "<base>_YYYY-MM-DD hh:mm:ss"
bool is_timestamped(const std::string& base, const std::string& name)
{
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (name.size() != base.size() + 1 + shape.size() || name.compare(0, base.size() + 1, base + "_") != 0)
    return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = name[base.size() + 1 + i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i])
      return false;
  }
  return true;
}

fc::Restore_Source_Entry entry(const std::string& name, const std::string& location)
{
  fc::Restore_Source_Entry e;
  e.source.vm_name = "web1";
  e.options.restore_vm_name = name;
  e.options.location_urn = location;
  e.options.volumes.push_back({SITE_URN + ":datastores:ds2", "disk-2", "v-2", 2});
  e.options.volumes.push_back({"", "disk-3", "v-3", 3});
  e.options.network_adapters.push_back({"eth0", "nic-a", SITE_URN + ":portgroups:pg1", 5});
  return e;
}

TEST_F(Vrm_Job_Test, a_new_vm_looks_like_the_backed_up_one)
{
  ACE_Intrusive_Auto_Ptr<Job> job = make_restore_job();
  Restore_Peer e(*job);
  ASSERT_TRUE(e.login_vcenter());
  ASSERT_TRUE(sim_->clear_log());
  testbed::Log_Capture log;
  std::string vm_uri;
  std::string why;
  ASSERT_TRUE(e.create_vm(entry("", ""), backed_up_vm(), true, vm_uri, 60, why)) << why;
  EXPECT_EQ(vm_uri.rfind("/service/sites/4F1E2D3C/vms/", 0), 0u) << vm_uri;

  const std::vector<Seen> posts = requests("POST", "/service/sites/4F1E2D3C/vms");
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/service/sites/4F1E2D3C/vms");
  const json_spirit::Object& body = posts[0].body.get_obj();
  // No name asked for: the backed-up name and the local time.
  const std::string name = body.at("name").get_str();
  EXPECT_TRUE(is_timestamped("web1", name)) << name;
  json_spirit::Object rest = body;
  rest.erase("name");
  // The request's own token, which proves the VM its own should the answer be lost.
  EXPECT_EQ(body.at("description").get_str().rfind("varnel-restore-", 0), 0u);
  rest.erase("description");
  const json_spirit::Value want = parse(R"({
      "location": "urn:sites:4F1E2D3C:clusters:c1", "autoBoot": false, "isBindingHost": false,
      "osOptions": {"osType": "Linux", "osVersion": 42},
      "vmConfig": {"cpu": {"quantity": 2}, "memory": {"quantityMB": 2048},
                   "properties": {"bootFirmware": "UEFI"}, "nics": [],
                   "disks": [
        {"diskName": "v-1", "pciType": "SCSI", "scsiCommandPassthrough": "False",
         "sequenceNum": 1, "quantityGB": 1, "isThin": false,
         "datastoreUrn": "urn:sites:4F1E2D3C:datastores:ds1"},
        {"diskName": "v-2", "pciType": "VIRTIO", "sequenceNum": 2, "quantityGB": 2,
         "isThin": true, "datastoreUrn": "urn:sites:4F1E2D3C:datastores:ds2"},
        {"diskName": "v-3", "pciType": "IDE", "sequenceNum": 3, "quantityGB": 3,
         "isThin": false, "datastoreUrn": "urn:sites:4F1E2D3C:datastores:ds1"}]}})");
  EXPECT_EQ(json_spirit::Value(rest), want);
  // Each datastore is asked once.
  EXPECT_EQ(requests("GET", "/datastores/ds1").size(), 1u);
  EXPECT_EQ(requests("GET", "/datastores/ds2").size(), 1u);
  // One NIC, for the mapped one, with its MAC and sequence number.
  const std::vector<Seen> nics = requests("POST", "/virtualNics");
  ASSERT_EQ(nics.size(), 1u);
  EXPECT_EQ(nics[0].path, vm_uri + "/virtualNics");
  EXPECT_EQ(nics[0].body, parse(R"({"name": "eth0", "portGroupUrn":
      "urn:sites:4F1E2D3C:portgroups:pg1", "mac": "28:6e:d4:88:00:01", "sequenceNum": 5})"));
}

TEST_F(Vrm_Job_Test, new_vm_names_places_and_failures)
{
  ACE_Intrusive_Auto_Ptr<Job> job = make_restore_job();
  Restore_Peer e(*job);
  ASSERT_TRUE(e.login_vcenter());
  const std::string host = SITE_URN + ":hosts:h1";
  struct Case {
    const char* name;
    fc::Restore_Source_Entry entry;
    bool reserve_mac;
    bool ok;
    const char* want_name;  // null: the backed-up name with the time
    const char* message;
  } cases[] = {
      {"the backed-up name at its place", entry("web1", ""), false, true, nullptr, nullptr},
      {"the backed-up name elsewhere", entry("web1", host), false, true, "web1", nullptr},
      {"a name of its own", entry("web1-copy", ""), false, true, "web1-copy", nullptr},
      {"no site in the location", entry("x", "bogus"), false, false, nullptr,
       "Failed to get site from urn : bogus."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->clear_log());
    testbed::Log_Capture log;
    std::string vm_uri;
    std::string why;
    EXPECT_EQ(e.create_vm(c.entry, backed_up_vm(), c.reserve_mac, vm_uri, 60, why), c.ok);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(LM_ERROR, c.message)) << c.message;
    }
    const std::vector<Seen> posts = requests("POST", "/service/sites/4F1E2D3C/vms");
    if (!c.ok) {
      EXPECT_TRUE(posts.empty());
      continue;
    }
    ASSERT_FALSE(posts.empty());
    const std::string name = posts[0].body.get_obj().at("name").get_str();
    if (c.want_name != nullptr)
      EXPECT_EQ(name, c.want_name);
    else
      EXPECT_TRUE(is_timestamped("web1", name)) << name;
    // Without reserve_mac no MAC reaches VRM.
    const std::vector<Seen> nics = requests("POST", "/virtualNics");
    ASSERT_EQ(nics.size(), 1u);
    EXPECT_EQ(nics[0].body.get_obj().count("mac"), 0u);
  }

  // A datastore VRM does not know: asked again for each of its volumes, and VRM then refuses
  // the VM.
  FusionCompute_Backup_Set lost = backed_up_vm();
  for (FusionCompute_Backup_Set::Volume& v : lost.volumes)
    v.datastore_urn = SITE_URN + ":datastores:gone";
  fc::Restore_Source_Entry plain;
  plain.options.restore_vm_name = "lost";
  ASSERT_TRUE(sim_->clear_log());
  testbed::Log_Capture log;
  std::string vm_uri;
  std::string why;
  EXPECT_FALSE(e.create_vm(plain, lost, false, vm_uri, 60, why));
  EXPECT_EQ(log.count("Failed to query datastore to restore, urn: urn:sites:4F1E2D3C:datastores:gone."),
            3u);
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to make task of creating VM[lost]."));
  EXPECT_EQ(why.rfind("VRM refused to make it (", 0), 0u) << why;
  EXPECT_EQ(vm_uri, "");
}

// The run deletes a VM it made only after a look that answered with that VM, not restored to its
// end: a look that fails (VRM's error, an answer that does not read) keeps the VM and says why in
// what goes into the entry's alert; "not found" means it is gone already. A VM whose failed
// servant answered that it deleted it is gone: never said to be kept, whatever a look would say.
TEST_F(Vrm_Job_Test, the_run_deletes_its_vm_only_after_a_look_that_answered)
{
  ACE_Intrusive_Auto_Ptr<Job> job = make_restore_job();
  Restore_Peer e(*job);
  ASSERT_TRUE(e.login_vcenter());
  fc::VM_Restore_Param param;
  param.retry_.max_waiting_timeout = 5;
  e.use_param(param);
  enum class Look { answers, fails, does_not_read, gone, restored, mark_unreadable, records_unread,
                    servant_deleted, servant_names_another };
  const struct {
    const char* what;
    Look look;
    bool discarded;    // discard_created_vm's answer
    bool delete_asked;
    const char* left;  // in the alert's text
  } cases[] = {
      {"the look answers: deleted", Look::answers, true, true, nullptr},
      {"the look fails once: kept", Look::fails, false, false, "could not be looked up (10000001: injected error)"},
      {"the answer does not read: kept", Look::does_not_read, false, false, "VRM's answer for it does not read"},
      {"gone already", Look::gone, true, false, nullptr},
      {"restored to its end: left as it is", Look::restored, true, false, nullptr},
      {"its restored mark cannot be read: kept", Look::mark_unreadable, false, false,
       "its \"restored\" mark could not be read (refused the folder"},
      // A record that does not read may list a backup resource VRM would keep once the VM is gone.
      {"a run record on it cannot be read: kept", Look::records_unread, false, false,
       "the run records on it could not all be read ("},
      {"its servant deleted it, and a look would fail: deleted", Look::servant_deleted, true, false, nullptr},
      {"its servant's answer names another VM: the look decides, and fails",
       Look::servant_names_another, false, false, "could not be looked up (10000001: injected error)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string vm_uri;
    std::string why;
    ASSERT_TRUE(e.create_vm(entry("own-" + std::to_string(n++), ""), backed_up_vm(), false, vm_uri, 60, why))
        << why;
    const std::string id = vm_uri.substr(vm_uri.rfind('/'));
    switch (c.look) {
    case Look::answers: break;
    case Look::fails:
      ASSERT_TRUE(sim_->add_fault(R"({"action": "error", "method": "GET", "path": ")" + id +
                                  R"($", "http_status": 500, "count": 1})"));
      break;
    case Look::does_not_read:
      ASSERT_TRUE(sim_->add_fault(R"({"action": "raw", "method": "GET", "path": ")" + id +
                                  R"($", "http_status": 200, "body_text": "{\"name\": ", "count": 1})"));
      break;
    case Look::gone: {
      std::string gone_why;
      ASSERT_TRUE(e.discard_created_vm(vm_uri, nullptr, &gone_why)) << gone_why;
      break;
    }
    case Look::restored:
    case Look::mark_unreadable:
    case Look::records_unread: break;
    case Look::servant_deleted:
    case Look::servant_names_another: {
      // The servant's clean-up deleted the VM; VRM then fails the job's look.
      std::string gone_why;
      ASSERT_TRUE(e.discard_created_vm(vm_uri, nullptr, &gone_why)) << gone_why;
      ASSERT_TRUE(sim_->add_fault(R"({"action": "error", "method": "GET", "path": ")" + id +
                                  R"($", "http_status": 500, "count": 1})"));
      e.made_for_task(n, vm_uri);
      const std::string named = c.look == Look::servant_deleted ? vm_uri : vm_uri + "0";
      EXPECT_EQ(e.handle_vm_result(deleted_answer(n, named)), Task_Base::CODE_FAILED);
      break;
    }
    }
    if (c.look == Look::restored || c.look == Look::mark_unreadable || c.look == Look::records_unread) {
      // Marked on the uuid VRM answers for the VM, as the restore servant marks it.
      fc::FusionCompute_VCenter vc;
      std::string err;
      ASSERT_EQ(vc.login("127.0.0.1", sim_->http_port(), false, "admin",
                         testbed::stored_vrm_password("Admin@123").c_str(), &err), 0) << err;
      fc::FusionCompute_VM vm;
      ASSERT_TRUE(vc.get_vm(vm_uri, vm));
      if (c.look == Look::restored) {
        ASSERT_TRUE(fc::mark_restored(vm.uuid(), "another-restore"));
      } else if (c.look == Look::records_unread) {
        // A folder where a record is.
        ASSERT_TRUE(std::filesystem::create_directories(fc::vm_state_folder(vm.uuid(), true) + "/runs/r-folder"));
      } else {
        // A file where the VM's state folder is: whether a restore finished it cannot be told.
        const std::string folder = State_Folder::root() + "/fusioncompute/vms/" + vm.uuid();
        std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
        ASSERT_TRUE(std::ofstream(folder) << "not a folder\n");
      }
    }
    ASSERT_TRUE(sim_->clear_log());
    testbed::Log_Capture log;
    std::string left;
    EXPECT_EQ(e.discard_created_vm(vm_uri, nullptr, &left), c.discarded) << left;
    EXPECT_EQ(requests("DELETE", id).size(), c.delete_asked ? 1u : 0u);
    if (c.left != nullptr) {
      EXPECT_NE(left.find(vm_uri), std::string::npos) << left;
      EXPECT_NE(left.find(c.left), std::string::npos) << left;
      EXPECT_NE(left.find("is kept"), std::string::npos) << left;
      EXPECT_TRUE(log.contains(LM_ERROR, "that this restore made is kept"));
    } else {
      EXPECT_EQ(left, "");
      EXPECT_FALSE(log.contains("is kept")) << left;
    }
    EXPECT_EQ(log.contains("was deleted by its restore servant"), c.look == Look::servant_deleted);
    ASSERT_TRUE(sim_->control("DELETE", "faults"));
  }
}

// What an entry's alert says of a VM in the way of its new VM: each as the record tells it, never
// "did not end" of a run that ended, nor "could not delete it" of a run that never learnt of it.
TEST(Left_VM_Reason, says_what_the_record_tells)
{
  using Left_VM = fc::Left_Run_Cleaner::Left_VM;
  const struct {
    const char* what;
    Left_VM vm;
    std::vector<const char*> says;
    std::vector<const char*> never;
  } cases[] = {
      {"killed", {"n", "/u", "J", "", false, "", false},
       {"the VM 'n' (/u) was left half-made by a restore of job J that did not end."}, {"could not delete"}},
      {"ended, could not delete it", {"n", "/u", "J", "", true, "", false},
       {"the VM 'n' (/u) was made by a restore of job J that failed and could not delete it."}, {"did not end"}},
      {"ended without learning of it", {"n", "/u", "J", "", true, "", true},
       {"was made by VRM for a restore of job J that ended without learning of it (VRM's answer to its request "
        "was lost)."},
       {"did not end", "could not delete"}},
      {"killed, cannot be told now", {"n", "", "J", "w", false, "", true},
       {"a VM named 'n' may have been left half-made by a restore of job J that did not end (w)"}, {}},
      {"ended, cannot be told now", {"n", "", "J", "w", true, "", true},
       {"that ended without learning of it"}, {"did not end", "could not delete"}},
      {"held by another job", {"n", "", "J", "", false, "B", false},
       {"a record of a run of job J on the backed-up VM that may name a VM 'n' is held by job B, which did "
        "not let go of it"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = fc::Restore_Executor::left_vm_reason(c.vm);
    for (const char* s : c.says)
      EXPECT_NE(text.find(s), std::string::npos) << text;
    for (const char* s : c.never)
      EXPECT_EQ(text.find(s), std::string::npos) << text;
  }
}

} // namespace

// gtest owns its environments.
::testing::Environment* const scratch_root =
    ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);
