// The snapshot manager against the simulator, with the back-off pauses on a fake clock.
#include "vcenter_fixture.h"

#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "testbed/fixtures/fake_clock.h"

#include <cstdlib>
#include <ctime>

namespace vcenter_test {
namespace {

using fusioncompute::FusionCompute_VM;
using fusioncompute::Snapshot_Manager;

// Every URI in these tests hangs off this site path, and each VRM request the tests inspect is
// matched by the path prefixes built from it.
const std::string SITE = "/service/sites/4F1E2D3C";
// VM1 is the VM that SetUp loads into vm_, so every test that creates snapshots works on it.
const std::string VM1 = SITE + "/vms/i-00000001";
// TPL is the VM that TemplatesAreRefusedWithoutARequest expects create to refuse with the template
// error.
const std::string TPL = SITE + "/vms/i-00000002";

// "<vm>-varnel-<8 digits>_<6 digits>-<type>".
bool is_snapshot_name(const std::string& name, const std::string& vm, const std::string& type)
{
  // The name must start with the VM name plus "-varnel-" and end with "-" plus the type; the 15
  // characters between them are the stamp.
  const std::string head = vm + "-varnel-";
  const std::string tail = "-" + type;
  // The length test comes first, so the substr below cannot run past the end; for
  // "vm1-varnel-20240131_235959-CBTbackup" it is 11 + 15 + 10 = 36.
  if (name.size() != head.size() + 15 + tail.size() || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string stamp = name.substr(head.size(), 15);
  // Position 8 of the stamp must be the underscore between the 8 date digits and the 6 time
  // digits; every other position must be a digit.
  for (size_t i = 0; i < stamp.size(); ++i)
    if (i == 8 ? stamp[i] != '_' : (stamp[i] < '0' || stamp[i] > '9'))
      return false;
  return true;
}

// TZ is forced to UTC so that the local time snapshot_name formats is the same on any host.
TEST(SnapshotName, FormatsNameLocalTimeAndType)
{
  // The getenv pointer may not survive setenv, so its text is copied into saved before TZ changes.
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2024-01-31 23:59:59 UTC
  EXPECT_EQ(fusioncompute::snapshot_name("vm1", 1706745599, "CBTbackup"),
            "vm1-varnel-20240131_235959-CBTbackup");
  // Epoch 0 in UTC gives the stamp 19700101_000000, and the space in "db 2" is kept as it is.
  EXPECT_EQ(fusioncompute::snapshot_name("db 2", 0, "normal"), "db 2-varnel-19700101_000000-normal");
  // TZ is put back, or unset if it was unset, and tzset runs again so later tests see the host's
  // zone.
  if (old != nullptr)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

class SnapshotManagerTest : public Vcenter_Test {
protected:
  void SetUp() override
  {
    // The base SetUp runs first, then login and loading VM1; a failed ASSERT there stops the test
    // before its body runs.
    Vcenter_Test::SetUp();
    login_or_fail();
    ASSERT_TRUE(vc_.get_vm(VM1, vm_));
    // Requests made by login and get_vm are dropped, so each test counts only the requests of the
    // manager under test.
    clear_requests();
  }

  // The caller's flag must outlive the manager, because the lambda keeps the pointer and reads it
  // on each cancel check.
  Snapshot_Manager manager(bool* cancel = nullptr)
  {
    // A null pointer means the cancel callback always answers false.
    return Snapshot_Manager(vc_.vrm(), [cancel] { return cancel != nullptr && *cancel; });
  }

  // Snapshot URIs of the simulator's live snapshots.
  std::vector<std::string> live_snapshots()
  {
    std::vector<std::string> out;
    // The simulator's control endpoint returns its whole state, and each entry of the "snapshots"
    // array carries its "uri".
    const json_spirit::Value state = control("GET", "state");
    for (const json_spirit::Value& s : state.get_obj().at("snapshots").get_array())
      out.push_back(s.get_obj().at("uri").get_str());
    return out;
  }

  // clock_ is declared before use_clock_, so it is built before the scoped clock installs it and
  // destroyed after the scoped clock is gone.
  testbed::Fake_Clock clock_;
  // While the fixture lives, back-off pauses go to the fake clock, which records their lengths in
  // sleep_seconds instead of waiting.
  qorv::Scoped_Clock use_clock_{clock_};
  FusionCompute_VM vm_;
};

TEST_F(SnapshotManagerTest, CreatesWaitsLoadsAndBindsTheSnapshot)
{
  // A null type and an empty type both expect the default "CBTbackup"; "normal" must be sent
  // unchanged.
  struct Case {
    const char* type;
    const char* expected_type;
  } const cases[] = {{nullptr, "CBTbackup"}, {"", "CBTbackup"}, {"normal", "normal"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_type);
    clear_requests();
    Snapshot_Manager m = manager();
    // After create succeeds, exactly one POST must have gone to /snapshots.
    ASSERT_TRUE(m.create(vm_, 600, c.type)) << all_log_text();
    const std::vector<Seen> posts = requests("POST", "/snapshots");
    ASSERT_EQ(posts.size(), 1u);
    const json_spirit::Object& body = posts[0].body.get_obj();
    EXPECT_EQ(body.at("type").get_str(), c.expected_type);
    EXPECT_TRUE(is_snapshot_name(body.at("name").get_str(), "vm1", c.expected_type))
        << body.at("name").get_str();

    // The VM holds its snapshot weakly, so lock must succeed while the manager keeps it.
    const std::shared_ptr<fusioncompute::VM_Snapshot> snap = vm_.snapshot().lock();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->name, body.at("name").get_str());
    EXPECT_TRUE(m.exist(snap->uri));
    // create also binds a volume snapshot to the first volume, and its vol_uri must match that
    // volume's URI.
    const std::shared_ptr<fusioncompute::Vol_Snapshot> vs = vm_.volumes()[0]->curr_snapshot.lock();
    ASSERT_TRUE(vs);
    EXPECT_EQ(vs->vol_uri, vm_.volumes()[0]->uri);
    EXPECT_TRUE(logged(LM_DEBUG, "Create snapshot success, snapshot uri[" + snap->uri +
                                     "], vm_uri[" + VM1 + "].\n"));
  }
}

TEST_F(SnapshotManagerTest, TemplatesAreRefusedWithoutARequest)
{
  FusionCompute_VM tpl;
  ASSERT_TRUE(vc_.get_vm(TPL, tpl));
  clear_requests();
  // A template is refused before any request is sent, so requests() stays empty.
  EXPECT_FALSE(manager().create(tpl, 600, nullptr));
  EXPECT_TRUE(logged(LM_ERROR, "Could not create snapshot for VM template.\n"));
  EXPECT_TRUE(requests().empty());
}

TEST_F(SnapshotManagerTest, RefusedCreationDeletesNothing)
{
  // VRM refuses the POST, so no snapshot is ever named and nothing may be deleted.
  fault(R"({"action": "error", "method": "POST", "path": "/snapshots$", "error_code": "10300001"})");
  EXPECT_FALSE(manager().create(vm_, 600, nullptr));
  EXPECT_TRUE(requests("DELETE").empty());
  EXPECT_FALSE(vm_.snapshot().lock());
}

TEST_F(SnapshotManagerTest, UnfinishedCreationDeletesTheNewSnapshot)
{
  // The task fails; the wait is cancelled; the task never ends; the new snapshot cannot be read.
  const char* const faults[] = {
      R"({"action": "task", "method": "POST", "path": "/snapshots$", "states": ["running", "FAILED"]})",
      R"({"action": "task", "method": "POST", "path": "/snapshots$", "states": ["running"]})",
      R"({"action": "error", "method": "GET", "path": "/snapshots/", "error_code": "10300109",
          "http_status": 404})",
  };
  // Each fault lets the POST go through but leaves the creation unfinished, and the 120 s budget
  // keeps the never-ending task short.
  for (const char* f : faults) {
    SCOPED_TRACE(f);
    clear_requests();
    fault(f);
    EXPECT_FALSE(manager().create(vm_, 120, nullptr));
    const std::vector<Seen> posts = requests("POST", "/snapshots");
    ASSERT_EQ(posts.size(), 1u);
    const std::vector<Seen> deletes = requests("DELETE", "/snapshots/");
    ASSERT_GE(deletes.size(), 1u);
    // The cleanup DELETE carries a Speed of 500 in its body.
    EXPECT_EQ(deletes[0].body.get_obj().at("Speed").get_int(), 500);
    EXPECT_FALSE(vm_.snapshot().lock());
  }
  // After all three faults the simulator holds no snapshot, so every cleanup took effect.
  EXPECT_TRUE(live_snapshots().empty());

  clear_requests();
  // The cancel flag is already set, so the task wait stops at once, logs the cancel and removes
  // the snapshot with one DELETE.
  bool cancel = true;
  EXPECT_FALSE(manager(&cancel).create(vm_, 600, nullptr));
  EXPECT_TRUE(logged(LM_ERROR, "Task canceled.\n"));
  EXPECT_EQ(requests("DELETE", "/snapshots/").size(), 1u);
}

// A run records a snapshot before asking for it and as soon as VRM names it: one that cannot be
// recorded is never asked for, or goes again at once, so a kill can leave nothing unrecorded.
TEST_F(SnapshotManagerTest, ASnapshotThatCannotBeRecordedIsNotMadeOrGoesAgain)
{
  {
    Snapshot_Manager m = manager();
    // Making is refused before the POST, so VRM is never asked.
    m.on_making([] { return false; });
    EXPECT_FALSE(m.create(vm_, 600, nullptr));
    EXPECT_TRUE(requests("POST", "/snapshots").empty()) << "asked for although not recorded";
  }
  clear_requests();
  {
    std::string named;
    Snapshot_Manager m = manager();
    m.on_making([] { return true; });
    // The snapshot was named but could not be recorded, so create deletes it at once with one
    // DELETE and fails.
    m.on_named([&named](const std::string& uri) {
      named = uri;
      return false;
    });
    EXPECT_FALSE(m.create(vm_, 600, nullptr));
    EXPECT_FALSE(named.empty());
    EXPECT_EQ(requests("DELETE", "/snapshots/").size(), 1u);
    EXPECT_TRUE(live_snapshots().empty()) << "an unrecorded snapshot stayed";
    EXPECT_FALSE(vm_.snapshot().lock());
  }
}

TEST_F(SnapshotManagerTest, DeleteRetriesBusyAnswersAlongTheBackoff)
{
  Snapshot_Manager m = manager();
  ASSERT_TRUE(m.create(vm_, 600, nullptr));
  const std::string uri = vm_.snapshot().lock()->uri;
  clear_requests();
  // count 3 makes the first three DELETEs answer 409 and lets the fourth through.
  fault(R"({"action": "error", "method": "DELETE", "path": "/snapshots/", "count": 3,
            "http_status": 409, "error_code": "10300299"})");
  // The create above may already have paused while it waited for its task, so only pauses added
  // after this point are checked.
  const size_t sleeps_before = clock_.sleep_seconds().size();
  ASSERT_TRUE(m.del(uri, Snapshot_Manager::DEFAULT_DEL_SNAPSHOT_RETRY_TIMEOUT)) << all_log_text();
  std::vector<long> sleeps = clock_.sleep_seconds();
  sleeps.erase(sleeps.begin(), sleeps.begin() + static_cast<long>(sleeps_before));
  ASSERT_GE(sleeps.size(), 3u);
  // One pause follows each busy answer, doubling from 1 s: 1, 2 and 4 s before the fourth and
  // successful DELETE.
  EXPECT_EQ(std::vector<long>(sleeps.begin(), sleeps.begin() + 3), (std::vector<long>{1, 2, 4}));
  EXPECT_EQ(requests("DELETE").size(), 4u);
  EXPECT_EQ(log_.count("Failed to delete FusionCompute snapshot '" + uri +
                       "'.Retry to delete snapshot after "),
            3u);
  EXPECT_FALSE(m.exist(uri));
  EXPECT_TRUE(live_snapshots().empty());
}

TEST_F(SnapshotManagerTest, DeleteAsksAgainWhenTheDeletionTaskFails)
{
  Snapshot_Manager m = manager();
  ASSERT_TRUE(m.create(vm_, 600, nullptr));
  const std::string uri = vm_.snapshot().lock()->uri;
  clear_requests();
  // VRM accepts the deletion, then reports its task failed: the snapshot is still there.
  fault(R"({"action": "task", "method": "DELETE", "path": "/snapshots/", "states": ["FAILED"]})");
  ASSERT_TRUE(m.del(uri, Snapshot_Manager::DEFAULT_DEL_SNAPSHOT_RETRY_TIMEOUT)) << all_log_text();
  EXPECT_EQ(requests("DELETE").size(), 2u);
  EXPECT_FALSE(m.exist(uri));
  EXPECT_TRUE(live_snapshots().empty());

  // A task that keeps failing is retried only within the budget.
  ASSERT_TRUE(m.create(vm_, 600, nullptr));
  const std::string again = vm_.snapshot().lock()->uri;
  clear_requests();
  // count 0 keeps the fault on for every DELETE, so the task fails each time.
  fault(R"({"action": "task", "method": "DELETE", "path": "/snapshots/", "states": ["FAILED"],
            "count": 0})");
  EXPECT_FALSE(m.del(again, 300));
  // With a 300 s budget del sends nine DELETEs, the same as in
  // DeleteGivesUpWhenThePausesReachTheTimeout, and the snapshot stays.
  EXPECT_EQ(requests("DELETE").size(), 9u);
  EXPECT_TRUE(m.exist(again));
}

TEST_F(SnapshotManagerTest, DeleteGivesUpWhenThePausesReachTheTimeout)
{
  // The snapshot need not exist, because every DELETE is answered busy before it could matter.
  const std::string uri = VM1 + "/snapshots/busy";
  fault(R"({"action": "error", "method": "DELETE", "path": "/snapshots/", "count": 0,
            "http_status": 409, "error_code": "10300299"})");
  EXPECT_FALSE(manager().del(uri, 300));
  // Pauses double from 1 s and stop at 120 s; the loop ends once they add up to 300 s.
  EXPECT_EQ(clock_.sleep_seconds(), (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 120, 120}));
  // One DELETE goes out before each pause: after eight pauses the total is 247 s, which is under
  // 300, and the ninth pause brings it to 367 s, which ends the loop.
  EXPECT_EQ(requests("DELETE").size(), 9u);
  EXPECT_TRUE(logged(LM_ERROR, "Timeout while retrying to delete FusionCompute snapshot '" + uri +
                                   "'.\n"));

  clear_requests();
  log_.clear();
  // A zero budget is spent before the first request, so del only logs the timeout.
  EXPECT_FALSE(manager().del(uri, 0));
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(logged(LM_ERROR, "Timeout while retrying to delete FusionCompute snapshot '" + uri +
                                   "'.\n"));
}

TEST_F(SnapshotManagerTest, DeleteStopsRetryingWhenCancelled)
{
  fault(R"({"action": "error", "method": "DELETE", "path": "/snapshots/", "count": 0,
            "http_status": 409, "error_code": "10300299"})");
  bool cancel = true;
  // With cancel set, the first busy answer ends del before any pause, so there is one DELETE and
  // the clock records no sleep.
  EXPECT_FALSE(manager(&cancel).del(VM1 + "/snapshots/busy", 3600));
  EXPECT_EQ(requests("DELETE").size(), 1u);
  EXPECT_TRUE(clock_.sleep_seconds().empty());
}

// A snapshot that is gone (404, or VRM's "snapshot not found" code under any status) is deleted
// as far as anyone cares: one line says so, and nothing reads as a failure. A forbidden deletion
// counts as done too; any other refusal stays a failure.
TEST_F(SnapshotManagerTest, DeletionOutcomes)
{
  const std::string uri = VM1 + "/snapshots/s1";
  const struct {
    const char* what;
    const char* fault;
    bool deleted;
    ACE_Log_Priority priority;  // of the line that says what became of it
    std::string line;
  } cases[] = {
      {"gone: 404 and the code, as VRM answers", R"({"action": "error", "method": "DELETE", "path": "/snapshots/",
          "http_status": 404, "error_code": "10300109"})", true, LM_INFO, "The snapshot " + uri + " is gone already.\n"},
      {"gone: 404 without an error body", R"({"action": "raw", "method": "DELETE", "path": "/snapshots/",
          "http_status": 404, "body_text": "Not Found"})", true, LM_INFO, "The snapshot " + uri + " is gone already.\n"},
      {"gone: the code under another status", R"({"action": "error", "method": "DELETE", "path": "/snapshots/",
          "http_status": 400, "error_code": "10300109"})", true, LM_INFO, "The snapshot " + uri + " is gone already.\n"},
      {"forbidden", R"({"action": "error", "method": "DELETE", "path": "/snapshots/", "http_status": 403,
          "error_code": "10300015"})", true, LM_WARNING, "Deletion of FusionCompute snapshot '" + uri + "' is forbidden.\n"},
      {"another refusal stays a failure", R"({"action": "error", "method": "DELETE", "path": "/snapshots/",
          "count": 0, "http_status": 500, "error_code": "10000001"})", false, LM_WARNING,
       "Failed to delete snapshot, error_code: 10000001, error_des: "},
  };
  // Each case gets a fresh fault, log and request list, and pauses records how many sleeps were on
  // the clock beforehand.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fault(c.fault);
    log_.clear();
    clear_requests();
    const std::size_t pauses = clock_.sleep_seconds().size();
    // A 3 s budget keeps the failing case short; the cases that count as deleted must succeed
    // without using it.
    EXPECT_EQ(manager().del(uri, 3), c.deleted);
    EXPECT_TRUE(log_.contains(c.priority, c.line)) << all_log_text();
    // Only the gone cases log at LM_INFO, so the priority tells them apart from the forbidden one.
    const bool gone = c.priority == LM_INFO;
    EXPECT_EQ(log_.count("gone already"), gone ? 1u : 0u) << all_log_text();
    if (!c.deleted) {
      EXPECT_TRUE(logged(LM_ERROR, "Timeout while retrying to delete FusionCompute snapshot '" + uri + "'.\n"));
      continue;
    }
    // A deleted outcome comes from the first answer, so there is one DELETE and no new pause.
    EXPECT_EQ(requests("DELETE").size(), 1u);
    EXPECT_EQ(clock_.sleep_seconds().size(), pauses) << "a snapshot settled at once is not asked for again";
    if (gone) {
      // For a gone snapshot every log line must rank below LM_WARNING, so nothing reads as a
      // failure.
      for (const testbed::Log_Line& l : log_.lines())
        EXPECT_LT(l.priority, LM_WARNING) << "a gone snapshot is no failure: " << l.text;
      EXPECT_FALSE(log_.contains("taskUri")) << all_log_text();
    }
  }
}

TEST_F(SnapshotManagerTest, RestoresAVmFromItsSnapshot)
{
  Snapshot_Manager m = manager();
  ASSERT_TRUE(m.create(vm_, 600, "normal"));
  const std::string uri = vm_.snapshot().lock()->uri;
  clear_requests();
  // restore_vm sends one POST to the snapshot URI plus /action/resumevm, with an empty JSON object
  // as its body.
  EXPECT_TRUE(m.restore_vm(uri, 600)) << all_log_text();
  const std::vector<Seen> posts = requests("POST", "/action/resumevm");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, uri + "/action/resumevm");
  EXPECT_TRUE(posts[0].body.get_obj().empty());
}

TEST_F(SnapshotManagerTest, EmptyOrBadUrisAndAGoneSessionFailWithoutARequest)
{
  Snapshot_Manager m = manager();
  // An empty URI fails at once in del, restore_vm and exist, and the failed check is recorded as
  // "uri is empty".
  EXPECT_FALSE(m.del("", 3600));
  EXPECT_FALSE(m.restore_vm("", 600));
  EXPECT_FALSE(m.exist(""));
  EXPECT_TRUE(check_failed("uri is empty"));
  // A URI that climbs out with ".." or carries a "?" is rejected before any request is sent.
  EXPECT_FALSE(m.del(VM1 + "/snapshots/../../i-00000002", 3600));
  EXPECT_FALSE(m.exist(VM1 + "/snapshots/x?y"));
  EXPECT_TRUE(requests().empty());

  // The facade's session goes with its next login; the manager held it weakly.
  ASSERT_EQ(login(vc_), 0);
  log_.clear();
  clear_requests();
  // A copy of vm_ is passed to create, so the fixture's VM is left untouched by the failed call.
  FusionCompute_VM vm = vm_;
  EXPECT_FALSE(m.create(vm, 600, nullptr));
  EXPECT_FALSE(m.del(VM1 + "/snapshots/s1", 3600));
  EXPECT_FALSE(m.restore_vm(VM1 + "/snapshots/s1", 600));
  EXPECT_FALSE(m.exist(VM1 + "/snapshots/s1"));
  fusioncompute::VM_Snapshot snap;
  EXPECT_FALSE(m.query(VM1 + "/snapshots/s1", snap));
  // Each of the five calls above, create, del, restore_vm, exist and query, logs "vrm is NULL"
  // once and sends nothing.
  EXPECT_EQ(log_.count("vrm is NULL"), 5u);
  EXPECT_FALSE(m.exist(""));  // the URI is tested before the session
  EXPECT_TRUE(requests().empty());
}

} // namespace
} // namespace vcenter_test
