// The backup job's VM collection against the VRM simulator: entries that name VMs and
// containers, duplicates, templates, exclusions, VMs without their tools, unloadable VMs and
// broken entries; and the login it starts with.
#include "backup/fusioncompute/agent/job/backup_executor.h"
#include "backup/json_spirit/json_extract.h"
#include "platform/json/json_parser.h"
#include "platform/jsonrpc/global_json_rpc.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/fixtures/scratch_root.h"
#include "testbed/vrm_peers/vrm_peers.h"
#include "testbed/vrm_sim/vrm_sim_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace fc = fusioncompute;

// A Job with nothing of its own, needed only because the executor is built from a Job.
class Bare_Job : public Job {
public:
  using Job::Job;
};

// Exposes the executor's collected vms_ so tests can read what collect_vm produced.
class Backup_Peer : public fc::Backup_Executor {
public:
  using Backup_Executor::Backup_Executor;
  // Never run; the tests call collect_vm and login_vcenter directly.
  bool execute_i(const Job::Action_Options*) override { return false; }
  std::vector<std::string> names() const
  {
    std::vector<std::string> out;
    for (const fc::FusionCompute_VM& vm : vms_)
      out.push_back(vm.name() + " " + vm.uri());
    return out;
  }
};

json_spirit::Value parse(const std::string& text)
{
  json_spirit::Value v;
  std::string error;
  EXPECT_TRUE(json_spirit::read(text, v, &error)) << error << ": " << text;
  return v;
}

// Entry URLs name another host and port than the simulator; the collected URIs keep only the path,
// while the connection comes from the account that the query handler returns.
const std::string S = "https://vrm.example:7443/service/sites/4F1E2D3C";

// One simulator for the suite: the tests only read VRM's inventory.
class Collect_Test : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // The collection scenario file is found from the basic scenario's path: everything before
    // "/testbed/" is kept and the tests' fixture path appended.
    const std::string basic = testbed::Vrm_Sim_Process::basic_scenario();
    sim_ = std::make_unique<testbed::Vrm_Sim_Process>(
        basic.substr(0, basic.rfind("/testbed/")) + "/tests/job/fixtures/collect_scenario.json");
    // The start result is stored rather than asserted, so every test's SetUp fails and shows the
    // simulator's error.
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
    const std::string stored = testbed::stored_vrm_password("Admin@123");
    const uint16_t port = sim_->http_port();
    // Answers only for uuid "inst-7", with the simulator's plain-HTTP account; any other uuid
    // returns false, which is what the failed-login test depends on.
    register_global_json_rpc(
        "fusioncompute.query",
        [stored, port](const json_spirit::Value& params, json_spirit::Value& result) {
          if (params.type() != json_spirit::obj_type ||
              json_spirit::object_get_or_default(params.get_obj(), "uuid", "") != "inst-7")
            return false;
          json_spirit::Object o;
          o["host"] = json_spirit::Value("127.0.0.1");
          o["port"] = json_spirit::Value(static_cast<int>(port));
          o["ssl"] = json_spirit::Value(false);
          o["username"] = json_spirit::Value("admin");
          o["password"] = json_spirit::Value(stored);
          result = json_spirit::Value(o);
          return true;
        });
  }
  // Removing the handler keeps this suite's port from answering queries in later tests.
  void TearDown() override { unregister_global_json_rpc("fusioncompute.query"); }

  ACE_Intrusive_Auto_Ptr<Job> make_job(const std::string& source, const std::string& host_id = "inst-7")
  {
    auto def = std::make_shared<Job_Definition>();
    // The job id is the test's name, which is why log lines below show it as job_uuid.
    def->id(::testing::UnitTest::GetInstance()->current_test_info()->name());
    def->name("nightly");
    def->type(JOB_DEFINITION_BACKUP);
    // host_id is the instance uuid the executor passes to the query handler.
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

std::unique_ptr<testbed::Vrm_Sim_Process> Collect_Test::sim_;
bool Collect_Test::started_ = false;

TEST_F(Collect_Test, entries_resolve_to_the_vms_to_back_up)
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
  // The exclusion pattern "tmp-*" removes the VM the log reports as tmp-scratch.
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

  // An unloadable VM (level 7, code 3) and the VM without tools (level 9, code 9, its name);
  // nothing for the excluded VM or the template.
  const std::vector<Job_Alert> alerts = job->alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].level, 9);
  EXPECT_EQ(alerts[0].code, 9);
  EXPECT_EQ(alerts[0].params, parse(R"(["notools"])"));
  EXPECT_EQ(alerts[1].level, 7);
  EXPECT_EQ(alerts[1].code, 3);
  // The unloadable-VM alert carries no parameters.
  EXPECT_EQ(alerts[1].params.type(), json_spirit::null_type);
}

TEST_F(Collect_Test, nothing_left_to_back_up)
{
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> exclusion;
    const char* message;
    // Cases: every VM excluded, a source without entries, and a source that is an array; each
    // makes collect_vm return false with nothing collected.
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

TEST_F(Collect_Test, a_failed_login_is_an_alert)
{
  const std::string source = R"({"entries": [{"type": "VirtualMachine", "name": "web1", "url": ")" +
                             S + R"(/vms/i-1"}]})";
  // An unknown instance makes the query handler return false, so no account is found and no login
  // is attempted.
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
  // Logging in first and then collecting makes one POST to the session path, so collect_vm reuses
  // the existing session.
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

} // namespace

// gtest owns its environments.
::testing::Environment* const scratch_root =
    ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);
