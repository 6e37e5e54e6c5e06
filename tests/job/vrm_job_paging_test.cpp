// A backup job's source resolved through VRM lists of several pages (70 VMs in the site, 55 of
// them in cluster c1 with VRM's own two nodes): with VRM answering 20 records a page, with a VM
// deleted between two pages, and with a list that changes on every answer.
#include "backup/fusioncompute/agent/job/backup_executor.h"
#include "platform/json/json_parser.h"
#include "platform/jsonrpc/global_json_rpc.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/vrm_peers/vrm_peers.h"
#include "testbed/vrm_sim/vrm_sim_process.h"
#include "tests/job/backup_peer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

namespace fc = fusioncompute;

using job_test::Backup_Peer;
using job_test::Bare_Job;

const std::string SITE = "/service/sites/5A2B";
const std::string URL = "https://vrm.example:7443" + SITE;

// SITE's VM URIs "<prefix>-1" ... "<prefix>-n".
std::set<std::string> vms(std::initializer_list<std::pair<const char*, int>> groups)
{
  std::set<std::string> out;
  for (const auto& g : groups)
    for (int i = 1; i <= g.second; ++i)
      out.insert(SITE + "/vms/" + g.first + "-" + std::to_string(i));
  return out;
}

// A simulator per test: the tests change VRM's page size and inventory.
class Vrm_Job_Paging_Test : public ::testing::Test {
protected:
  Vrm_Job_Paging_Test()
    : sim_([] {
        const std::string basic = testbed::Vrm_Sim_Process::basic_scenario();
        return basic.substr(0, basic.rfind("/testbed/")) +
               "/tests/job/fixtures/vrm_job_paging_scenario.json";
      }())
  {
  }

  void SetUp() override
  {
    ASSERT_TRUE(sim_.start()) << sim_.error();
    job_test::register_vrm_account(sim_.http_port());
  }
  void TearDown() override { unregister_global_json_rpc("fusioncompute.query"); }

  void page_limit(int n)
  {
    json_spirit::Object body;
    body["page_limit_max"] = n;
    const json_spirit::Value v(body);
    ASSERT_TRUE(sim_.control("POST", "config", &v));
  }

  ACE_Intrusive_Auto_Ptr<Job> make_job(const std::string& type, const std::string& path)
  {
    auto def = std::make_shared<Job_Definition>();
    def->id(::testing::UnitTest::GetInstance()->current_test_info()->name());
    def->name("nightly");
    def->type(JOB_DEFINITION_BACKUP);
    def->host_id("inst-7");
    auto src = std::make_shared<fc::Backup_Source>();
    std::string error;
    EXPECT_TRUE(json_spirit::read(R"({"entries": [{"type": ")" + type + R"(", "name": "src", "url": ")" +
                                      URL + path + R"("}]})",
                                  src->value(), &error))
        << error;
    def->source = src;
    def->options = std::make_shared<fc::Backup_Options>();
    return ACE_Intrusive_Auto_Ptr<Job>(new Bare_Job(def), false);
  }

  testbed::Vrm_Sim_Process sim_;
};

TEST_F(Vrm_Job_Paging_Test, every_vm_of_a_source_is_collected_from_short_pages)
{
  page_limit(20);
  struct Case {
    const char* type;
    const char* path;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"Cluster", "/clusters/c1", vms({{"p", 30}, {"r", 20}, {"n", 3}})},
      {"Site", "", vms({{"p", 30}, {"q", 15}, {"r", 20}, {"n", 3}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ACE_Intrusive_Auto_Ptr<Job> job = make_job(c.type, c.path);
    Backup_Peer e(*job);
    testbed::Log_Capture log;
    ASSERT_TRUE(e.collect_vm({}));
    EXPECT_EQ(e.uris(), c.want);
    EXPECT_EQ(e.skipped(), 0);
  }
}

// p-1 goes once the first page of 50 was answered: r-4 slides from the second page onto the
// first, which was read already.
TEST_F(Vrm_Job_Paging_Test, a_vm_deleted_between_two_pages_leaves_no_other_out)
{
  ASSERT_TRUE(sim_.add_fault(
      R"({"action": "delete_vm_after", "method": "GET", "path": "/vms$", "vm": "p-1"})"));
  ACE_Intrusive_Auto_Ptr<Job> job = make_job("Site", "");
  Backup_Peer e(*job);
  testbed::Log_Capture log;
  ASSERT_TRUE(e.collect_vm({}));
  std::set<std::string> want = vms({{"p", 30}, {"q", 15}, {"r", 20}, {"n", 3}});
  want.erase(SITE + "/vms/p-1");
  EXPECT_EQ(e.uris(), want);
  EXPECT_EQ(e.skipped(), 0);
  EXPECT_FALSE(log.contains("kept changing"));
}

// A VM made on every answer: the list never reads the same twice. The job takes every VM that
// any read saw and says so; p-2, deleted after the first answer, was seen, fails to load and is
// counted as skipped.
TEST_F(Vrm_Job_Paging_Test, a_list_that_keeps_changing_leaves_no_vm_out_and_is_named)
{
  page_limit(20);
  ASSERT_TRUE(sim_.add_fault(R"({"faults": [
      {"action": "delete_vm_after", "method": "GET", "path": "/vms$", "vm": "p-2"},
      {"action": "create_vm_after", "method": "GET", "path": "/vms$", "count": 0,
       "vm": {"name": "late", "host": "h1"}}]})"));
  for (const char* type : {"Site", "Cluster"}) {
    SCOPED_TRACE(type);
    ACE_Intrusive_Auto_Ptr<Job> job = make_job(type, std::string(type) == "Site" ? "" : "/clusters/c1");
    Backup_Peer e(*job);
    testbed::Log_Capture log;
    ASSERT_TRUE(e.collect_vm({}));
    const std::set<std::string> got = e.uris();
    std::set<std::string> want = std::string(type) == "Site"
                                     ? vms({{"p", 30}, {"q", 15}, {"r", 20}, {"n", 3}})
                                     : vms({{"p", 30}, {"r", 20}, {"n", 3}});
    want.erase(SITE + "/vms/p-2");
    for (const std::string& uri : want)
      EXPECT_EQ(got.count(uri), 1u) << uri << " left out";
    EXPECT_TRUE(log.contains(LM_WARNING, "The VM list of the backup source entry 'src' (" +
                                             std::string(type) + " " + URL +
                                             (std::string(type) == "Site" ? "" : "/clusters/c1") +
                                             ") kept changing while it was read"))
        << type;
    if (std::string(type) == "Site") {
      EXPECT_EQ(e.skipped(), 1);
      EXPECT_TRUE(log.contains(LM_ERROR, "Failed to query VM from FusionCompute: " + SITE +
                                             "/vms/p-2, skip backing it up."));
    }
  }
}

} // namespace
