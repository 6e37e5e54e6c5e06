// VRM backup resources against the simulator, with the disk read and written through the CNA
// client over the CNA disk server; every pause on a fake clock.
#include "resource_fixture.h"

#include "backup/fusioncompute/agent/common/vm_param_records.h"
#include "backup/fusioncompute/agent/resource/normal_resource.h"
#include "platform/json/json_parser.h"

#include <algorithm>
#include <climits>
#include <numeric>

namespace vcenter_test {
namespace {

using fusioncompute::FusionCompute_Client;
using fusioncompute::Normal_Resource;

// Default-constructed retry and socket time-out settings, handed to every generate_client call in
// these tests.
const fusioncompute::Retry_Param RETRY;
const fusioncompute::SOCK_Timeout_Param TIMEOUTS;

// The 0L seed makes the sum long; an empty list gives 0, as when nothing slept.
long sum(const std::vector<long>& v)
{
  return std::accumulate(v.begin(), v.end(), 0L);
}

// An empty list gives 0, so the check also passes when there was no pause at all.
long max_of(const std::vector<long>& v)
{
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// The lifetime in seconds that a recorded POST or PUT asked VRM for.
int delay_sent(const Seen& s)
{
  return s.body.get_obj().at("delay").get_int();
}

class ResourceTest : public Resource_Test {};

TEST_F(ResourceTest, CreatedWaitedProlongedAcrossItsLifetimeReleasedAndRead)
{
  // True makes a backup resource: taskType CBTBackup, read from the snapshot.
  Normal_Resource res(true, vc_.vrm());
  // Asks for 7200 s over plain LAN, with only the newer snapshot URN; the empty string leaves
  // snapUrn1 out of the body.
  ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 7200), 0)
      << all_log_text();
  const std::vector<Seen> posts = requests("POST", "/backupresources");
  ASSERT_EQ(posts.size(), 1u);
  const json_spirit::Object& body = posts[0].body.get_obj();
  EXPECT_EQ(body.at("ip").get_str(), "127.0.0.1");
  EXPECT_EQ(body.at("delay").get_int(), 7200);
  EXPECT_EQ(body.at("taskType").get_str(), "CBTBackup");
  EXPECT_EQ(body.at("transMode").get_str(), "lan");
  EXPECT_EQ(body.at("snapUrn2").get_str(), snap_urn());
  EXPECT_EQ(body.count("snapUrn1"), 0u);
  EXPECT_EQ(res.uri().rfind(volume().uri + "/backupresources/", 0), 0u) << res.uri();
  EXPECT_EQ(res.valid_time(), 7200);
  EXPECT_EQ(res.host(), "127.0.0.1");
  // With ssl false, VRM hands out the plain CNA server's port.
  EXPECT_EQ(res.port(), plain_->port());

  // The disk, as of the snapshot: 4 KiB of 0xAB, then zeros.
  std::shared_ptr<FusionCompute_Client> cli =
      res.generate_client({}, RETRY, TIMEOUTS, fusioncompute::FusionCompute_Mode_LAN);
  ASSERT_TRUE(cli) << all_log_text();
  // Filling with 0x01 first shows that the zeros after 4 KiB really came from the read.
  std::string buf(8192, '\x01');
  ASSERT_EQ(cli->read_disk(&buf[0], 0, buf.size()), 8192);
  EXPECT_EQ(buf.substr(0, 4096), std::string(4096, '\xAB'));
  EXPECT_EQ(buf.substr(4096), std::string(4096, '\0'));
  bool opened_for_read = false;
  // Only the last request that named a file decides the flag, and open flag 0 is a read-only open.
  for (const auto& r : plain_->requests())
    if (!r.file.empty())
      opened_for_read = r.open_flag == 0 && r.file == res.disk_file();
  EXPECT_TRUE(opened_for_read);

  // Plenty of lifetime left: nothing is sent.
  clear_requests();
  // About 7200 s remain, well above the 60 s threshold, so no PUT goes out.
  EXPECT_TRUE(res.prolong(600, 60));
  EXPECT_TRUE(requests("PUT").empty());

  // Twice near the end of its lifetime: each time 600 s more, within VRM's bound.
  for (int round = 0; round < 2; ++round) {
    // Leaves 30 s on the local expiry: about 7170 s in round 0 and 570 s in round 1, since the
    // previous round left 630 s.
    advance(res.expire_time() - clock_.now().sec() - 30);
    ASSERT_TRUE(res.prolong(600, 60)) << all_log_text();
    const std::vector<Seen> puts = requests("PUT", "/backupresources/");
    ASSERT_EQ(puts.size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(delay_sent(puts.back()), 600);
    // The lifetime adds up: 7800 after the first round, 8400 after the second.
    EXPECT_EQ(res.valid_time(), 7200 + 600 * (round + 1));
    // 30 s left plus 600 s added gives at most 630; more than 600 shows the addition reached VRM.
    const int remain = res.get_resc_remain_time();
    EXPECT_GT(remain, 600);
    EXPECT_LE(remain, 630);
  }
  // The client made before both prolongs still reads, so a prolong keeps the same token and file.
  ASSERT_EQ(cli->read_disk(&buf[0], 0, 4096), 4096);
  EXPECT_EQ(buf.substr(0, 4096), std::string(4096, '\xAB'));
  cli.reset();

  clear_requests();
  ASSERT_TRUE(res.release_resource()) << all_log_text();
  EXPECT_EQ(requests("DELETE", "/backupresources/").size(), 1u);
  // The release clears the URI and the expiry, and the simulator keeps no resource.
  EXPECT_TRUE(res.uri().empty());
  EXPECT_EQ(res.expire_time(), 0);
  EXPECT_TRUE(live_resources().empty());
}

TEST_F(ResourceTest, RestoreResourceOpensTheLiveDiskForWriting)
{
  // False makes a restore resource: no snapshot URN is sent and the live disk is opened for
  // writing.
  Normal_Resource res(false, vc_.vrm());
  ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", "", "", false, 600), 0) << all_log_text();
  const std::vector<Seen> posts = requests("POST", "/backupresources");
  ASSERT_EQ(posts.size(), 1u);
  const json_spirit::Object& body = posts[0].body.get_obj();
  EXPECT_EQ(body.at("taskType").get_str(), "CBTRestore");
  EXPECT_EQ(body.count("snapUrn1") + body.count("snapUrn2"), 0u);

  std::shared_ptr<FusionCompute_Client> cli =
      res.generate_client({}, RETRY, TIMEOUTS, fusioncompute::FusionCompute_Mode_LAN);
  ASSERT_TRUE(cli) << all_log_text();
  const std::string data = "restored bytes!!";
  // Writes 16 bytes at 1 MiB (1 << 20 = 1048576), the offset the disk query below reads.
  ASSERT_EQ(cli->write_disk(data.data(), 1 << 20, data.size()), static_cast<ssize_t>(data.size()));
  cli.reset();
  const json_spirit::Value disk =
      control("GET", "disk?volume=vol1&offset=1048576&length=16");
  // The hex of the 16 bytes of data, read back from the simulator's disk file.
  EXPECT_EQ(disk.get_obj().at("hex").get_str(), "726573746f7265642062797465732121");
}

TEST_F(ResourceTest, LifetimeIsWhatVrmGranted)
{
  struct Case {
    int delay;
    int granted;
  } const cases[] = {{30, 60}, {600, 600}, {10000, 7200}, {-5, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    clear_requests();
    Normal_Resource res(true, vc_.vrm());
    ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, c.delay), 0);
    EXPECT_EQ(delay_sent(requests("POST", "/backupresources").at(0)), c.granted);
    EXPECT_EQ(res.valid_time(), c.granted);
    // The local expiry never comes after VRM's.
    EXPECT_GE(res.get_resc_remain_time(), c.granted - 1);
    // The local expiry is counted from before the request, so it never comes later than VRM's.
    EXPECT_LE(res.expire_time(), clock_.now().sec() + c.granted);
  }
}

TEST_F(ResourceTest, ProlongStaysWithinTheBoundAndNeverAsksForNothing)
{
  Normal_Resource res(true, vc_.vrm());
  ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 7200), 0);

  // 7200 s left: nothing can be added, and nothing is asked.
  EXPECT_TRUE(res.prolong(600, 7200));
  EXPECT_TRUE(requests("PUT").empty());

  // 7000 s left: only 200 s fit.
  advance(200);
  ASSERT_TRUE(res.prolong(600, 7200)) << all_log_text();
  ASSERT_EQ(requests("PUT").size(), 1u);
  EXPECT_EQ(delay_sent(requests("PUT")[0]), 200);
  EXPECT_EQ(res.valid_time(), 7400);

  // Zero and negative delays fail before any request; the check text names the -60 call.
  EXPECT_FALSE(res.prolong(0, 7200));
  EXPECT_FALSE(res.prolong(-60, 7200));
  EXPECT_TRUE(check_failed("delay(-60) <= 0"));
  EXPECT_EQ(requests("PUT").size(), 1u);
}

TEST_F(ResourceTest, ProlongRefusedAsTooLongAsksAgainWithinVrmsAccount)
{
  Normal_Resource res(true, vc_.vrm());
  ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 600), 0);
  // This leaves 10 s, under the 60 s threshold, so the prolong goes out.
  advance(590);
  clear_requests();
  // The first PUT is refused with 10300290. The resource is then queried and the PUT is sent
  // again, which makes the sequence below and gives 600 + 600 = 1200.
  fault(R"({"action": "error", "method": "PUT", "path": "/backupresources/",
            "error_code": "10300290", "http_status": 400})");
  ASSERT_TRUE(res.prolong(600, 60)) << all_log_text();
  std::vector<std::string> seq;
  for (const Seen& s : requests("", "/backupresources/"))
    seq.push_back(s.method);
  EXPECT_EQ(seq, (std::vector<std::string>{"PUT", "GET", "PUT"}));
  EXPECT_EQ(res.valid_time(), 1200);

  // Any other refusal ends at once.
  clear_requests();
  // Another 590 s brings the lifetime near its end again; code 10300999 is not the too-long
  // refusal.
  advance(590);
  fault(R"({"action": "error", "method": "PUT", "path": "/backupresources/",
            "error_code": "10300999", "http_status": 400})");
  EXPECT_FALSE(res.prolong(600, 60));
  EXPECT_EQ(requests("", "/backupresources/").size(), 1u);
  // The failure line includes VRM's reply body.
  EXPECT_NE(all_log_text().find("Failed to prolong the lifetime of resource: {"), std::string::npos);
}

TEST_F(ResourceTest, ResourceStatesDecideTheWait)
{
  struct Case {
    const char* states;
    int rc;
    const char* message;
  } const cases[] = {
      {R"(["creating", "creating", "success"])", 0, nullptr},
      {R"(["failed"])", -1, "Failed to create FusionCompute resource.\n"},
      {R"(["creating", "failed"])", -1, "Failed to create FusionCompute resource.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.states);
    clear_requests();
    log_.clear();
    // The fake clock keeps every sleep across cases, so each case measures from this baseline.
    const long slept_before = sum(clock_.sleep_seconds());
    // The simulator's new resource answers successive status queries with these states in turn.
    fault(std::string(R"({"action": "resource", "method": "POST", "path": "/backupresources$",
                          "states": )") + c.states + "}");
    Normal_Resource res(true, vc_.vrm());
    EXPECT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 600), c.rc);
    if (c.rc == 0) {
      // Two answers of "creating" give two pauses that double from 1 s: 1 + 2.
      EXPECT_EQ(sum(clock_.sleep_seconds()) - slept_before, 1 + 2);  // two pauses
      EXPECT_EQ(log_.count("Waiting for FusionCompute to create backup/restore resource, retry "
                           "to query resource's status after "),
                2u);
      ASSERT_TRUE(res.release_resource());
    } else {
      EXPECT_TRUE(logged(LM_ERROR, c.message));
      EXPECT_TRUE(logged(LM_ERROR, "Failed to wait backup/restore resources\n"));
      // A failed wait releases what VRM made and clears the URI.
      EXPECT_EQ(requests("DELETE", "/backupresources/").size(), 1u);
      EXPECT_TRUE(res.uri().empty());
    }
  }
  // No case leaves a resource behind.
  EXPECT_TRUE(live_resources().empty());
}

TEST_F(ResourceTest, ResourceThatNeverGetsReadyIsNotUsedAndIsReleased)
{
  // Every answer carries host, port, file and token, but never the status "success".
  fault(R"({"action": "modify", "method": "GET", "path": "/backupresources/", "count": 0,
            "set": {"status": "creating"}})");
  Normal_Resource res(true, vc_.vrm());
  EXPECT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 7200), -1);
  const std::vector<long> sleeps = clock_.sleep_seconds();
  // No single pause is longer than 60 s, and the total reaches the 7200 s lifetime, overshooting
  // by less than one pause.
  EXPECT_LE(max_of(sleeps), 60);
  EXPECT_GE(sum(sleeps), 7200);
  EXPECT_LT(sum(sleeps), 7200 + 60);
  EXPECT_TRUE(logged(LM_ERROR, "Failed to wait backup/restore resources\n"));
  EXPECT_EQ(requests("DELETE", "/backupresources/").size(), 1u);
  EXPECT_TRUE(res.uri().empty());
  EXPECT_TRUE(live_resources().empty());
}

// A resource that cannot be recorded is never asked for, or is released again at once.
TEST_F(ResourceTest, AResourceThatCannotBeRecordedIsNotMadeOrIsReleasedAgain)
{
  {
    Normal_Resource res(true, vc_.vrm());
    // A false from on_making ends the creation before any POST.
    res.on_making([] { return false; });
    EXPECT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 7200), -1);
    EXPECT_TRUE(requests("POST", "/backupresources").empty());
  }
  {
    Normal_Resource res(true, vc_.vrm());
    std::string named;
    // on_named receives the URI VRM gave; a false return makes the resource get deleted at once.
    res.on_named([&named](const std::string& uri) {
      named = uri;
      return false;
    });
    EXPECT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 7200), -1);
    EXPECT_FALSE(named.empty());
    EXPECT_EQ(requests("DELETE", "/backupresources/").size(), 1u);
    EXPECT_TRUE(live_resources().empty()) << "an unrecorded resource stayed";
  }
}

TEST_F(ResourceTest, RefusalsAndUnusableTaskUrisReturnWithoutWaiting)
{
  // A 403 with 10300412 is reported as BACKUP_RESC_LIMIT, not -1.
  fault(R"({"action": "error", "method": "POST", "path": "/backupresources$", "http_status": 403,
            "error_code": "10300412"})");
  Normal_Resource limited(true, vc_.vrm());
  EXPECT_EQ(limited.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 600),
            fusioncompute::BACKUP_RESC_LIMIT);

  // A bare number, a tasks path with no id, an id with a space, and ".." as the id: each is
  // rejected before any wait.
  const char* const task_uris[] = {"77", "/service/sites/4F1E2D3C/tasks/",
                                   "/service/sites/4F1E2D3C/tasks/a b",
                                   "/service/sites/4F1E2D3C/tasks/.."};
  for (const char* t : task_uris) {
    SCOPED_TRACE(t);
    fault(std::string(R"({"action": "modify", "method": "POST", "path": "/backupresources$",
                          "set": {"taskUri": ")") + t + "\"}}");
    Normal_Resource res(true, vc_.vrm());
    EXPECT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 600), -1);
    EXPECT_TRUE(res.uri().empty());
  }
  // No rejected task URI led to a status query or a pause.
  EXPECT_TRUE(requests("GET", "/backupresources/").empty());
  EXPECT_TRUE(clock_.sleep_seconds().empty());
}

// After VRM took the DELETE, only "not found" (a 404, whatever its code: VRMs differ in it)
// means released. Any other refusal of the query, with a VRM error body or not, says nothing
// yet: the release asks again within its budget and keeps the record when the budget ends.
TEST_F(ResourceTest, ReleaseTakesOnlyNotFoundAsGone)
{
  // The count is left open and closed per case: "1}" fails one query, "0}" fails every query.
  const std::string vrm_error =
      R"({"action": "error", "method": "GET", "path": "/backupresources/", "http_status": 500,
          "error_code": "10000099", "count": )";
  struct Case {
    const char* what;
    std::string fault;  // on the queries that follow the DELETE; empty: none
    bool released;
    size_t queries;     // 0: more than one, until the budget ends
  };
  const Case cases[] = {
      {"404 at once", "", true, 1},
      {"a 500 with a VRM error once, then 404", vrm_error + "1}", true, 2},
      {"a 404 with another VRM code", R"({"action": "error", "method": "GET",
          "path": "/backupresources/", "http_status": 404, "error_code": "10300999"})", true, 1},
      {"a 500 with a VRM error past the budget", vrm_error + "0}", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the faults of the previous case before a new resource is made.
    control("DELETE", "faults");
    Normal_Resource res(true, vc_.vrm());
    ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 7200), 0);
    const std::string uri = res.uri();
    if (!c.fault.empty())
      fault(c.fault);
    clear_requests();
    log_.clear();
    const long slept = sum(clock_.sleep_seconds());
    EXPECT_EQ(res.release_resource(), c.released) << all_log_text();
    EXPECT_EQ(requests("DELETE", "/backupresources/").size(), 1u);
    const size_t queries = requests("GET", "/backupresources/").size();
    // In the budget case the query must repeat, so more than two queries show the back-off.
    if (c.queries != 0)
      EXPECT_EQ(queries, c.queries);
    else
      EXPECT_GT(queries, 2u) << "asked again along the back-off";
    const long paused = sum(clock_.sleep_seconds()) - slept;
    if (c.released) {
      EXPECT_TRUE(res.uri().empty());
      // A pause happens only when more than one query was needed.
      EXPECT_EQ(paused > 0, c.queries > 1);
    } else {
      EXPECT_EQ(res.uri(), uri) << "the record stays";
      // The failed wait lasted at least the 7200 s the resource was created with.
      EXPECT_GE(paused, 7200);
      // Each 500 is logged once, with its VRM error body.
      EXPECT_EQ(log_.count("VRM answered the query of backup/restore resource '" + uri +
                           "' with HTTP status 500 and {"),
                queries);
      EXPECT_TRUE(logged(LM_ERROR, "Timed out waiting for FusionCompute to release "
                                   "backup/restore resource '" + uri + "'.\n"));
    }
  }
  control("DELETE", "faults");
}

// Queries without answer keep the wait going; the DELETE goes once per resource, whatever
// comes after.
TEST_F(ResourceTest, ReleaseNeverDeletesTwice)
{
  // Queries that get no answer say nothing: the wait goes on until VRM answers.
  {
    Normal_Resource res(true, vc_.vrm());
    ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 600), 0);
    // The first two queries are dropped and the third is answered, which gives three GETs.
    fault(R"({"action": "drop", "method": "GET", "path": "/backupresources/", "count": 2})");
    clear_requests();
    const long slept = sum(clock_.sleep_seconds());
    ASSERT_TRUE(res.release_resource()) << all_log_text();
    EXPECT_EQ(requests("GET", "/backupresources/").size(), 3u);
    // libcurl may send a GET once more by itself when its kept-alive connection died.
    EXPECT_GE(sum(clock_.sleep_seconds()) - slept, 1);
    EXPECT_TRUE(res.uri().empty());
    EXPECT_TRUE(live_resources().empty());
  }

  // VRM never lets it go: the release fails once its budget is spent and keeps the URI; a
  // second release only waits, and the destructor sends nothing.
  clear_requests();
  {
    Normal_Resource res(true, vc_.vrm());
    ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 7200), 0);
    // With count 0 the DELETE's task stays "running" for every query.
    fault(R"({"action": "task", "method": "DELETE", "path": "/backupresources/", "count": 0,
              "states": ["running"]})");
    long slept = sum(clock_.sleep_seconds());
    EXPECT_FALSE(res.release_resource());
    EXPECT_FALSE(res.uri().empty());
    EXPECT_GE(sum(clock_.sleep_seconds()) - slept, 7200);
    EXPECT_LE(max_of(clock_.sleep_seconds()), 60);
    slept = sum(clock_.sleep_seconds());
    // The second release sends no DELETE, only waits the budget again, so the count stays 1.
    EXPECT_FALSE(res.release_resource());
    EXPECT_GE(sum(clock_.sleep_seconds()) - slept, 7200);
    EXPECT_EQ(requests("DELETE", "/backupresources/").size(), 1u);
    clear_requests();
  }
  // Leaving the scope sent nothing, so the destructor does not repeat a DELETE that VRM took.
  EXPECT_TRUE(requests().empty());
  control("DELETE", "faults");

  // A refused DELETE fails the release at once; VRM did nothing, so the destructor asks again
  // (refused again here: the fault stays).
  {
    Normal_Resource res(true, vc_.vrm());
    ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 600), 0);
    fault(R"({"action": "error", "method": "DELETE", "path": "/backupresources/",
              "http_status": 403, "error_code": "10300999"})");
    clear_requests();
    log_.clear();
    const size_t sleeps = clock_.sleep_seconds().size();
    EXPECT_FALSE(res.release_resource());
    EXPECT_NE(all_log_text().find("VRM refused to release backup/restore resource '" + res.uri() + "': {"),
              std::string::npos);
    // The number of sleeps is unchanged, so a refused DELETE fails without any pause.
    EXPECT_EQ(clock_.sleep_seconds().size(), sleeps);
    EXPECT_FALSE(res.uri().empty());
  }
  // The release's DELETE and the destructor's retry, both refused.
  EXPECT_EQ(requests("DELETE", "/backupresources/").size(), 2u);

  // A DELETE without answer may not have reached VRM: the destructor sends it.
  control("DELETE", "faults");
  const size_t live = live_resources().size();
  {
    Normal_Resource res(true, vc_.vrm());
    ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 600), 0);
    // The DELETE gets no answer; the faults are cleared before the scope ends, so the destructor's
    // DELETE gets through.
    fault(R"({"action": "drop", "method": "DELETE", "path": "/backupresources/", "count": 0})");
    log_.clear();
    EXPECT_FALSE(res.release_resource());
    EXPECT_FALSE(res.uri().empty());
    EXPECT_NE(all_log_text().find("Failed to reach VRM at 127.0.0.1:"), std::string::npos);
    control("DELETE", "faults");
  }
  // Back to the earlier count: the destructor's DELETE removed the resource.
  EXPECT_EQ(live_resources().size(), live);

  // Gone already (its lifetime ended): the DELETE's 404 is the answer.
  Normal_Resource res(true, vc_.vrm());
  // A 60 s lifetime with 120 s passed means the simulator has dropped it, and the DELETE gets a
  // 404.
  ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 60), 0);
  advance(120);
  EXPECT_TRUE(res.release_resource()) << all_log_text();

  log_.clear();
  clear_requests();
  // After a release the URI is empty, so a second call fails on its check and sends nothing.
  EXPECT_FALSE(res.release_resource());  // nothing to release
  EXPECT_TRUE(check_failed("uri_ is empty"));
  EXPECT_TRUE(requests().empty());
}

// VRM's running time is outside text: the remaining time is computed in 64 bits and kept in
// range, never wrapped into a lifetime that looks long.
TEST_F(ResourceTest, RemainingTimeDoesNotOverflow)
{
  Normal_Resource res(true, vc_.vrm());
  ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 600), 0);
  // The cases are 600 - 100 = 500; INT_MAX - (-10) clamped to INT_MAX; 600 - 4294967296 clamped to
  // INT_MIN; and INT_MIN + 5 - 10 clamped to INT_MIN.
  struct Case {
    int valid_time;
    long long running_time;
    long long remain;  // what comes back
  } const cases[] = {
      {600, 100, 500},
      {INT_MAX, -10, INT_MAX},
      {600, 4294967296LL, INT_MIN},
      {INT_MIN + 5, 10, INT_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running_time);
    // Sets the local lifetime, while the fault replaces the runningTime in VRM's reply.
    res.valid_time(c.valid_time);
    fault(R"({"action": "modify", "method": "GET", "path": "/backupresources/", "set": {"runningTime": )" +
          std::to_string(c.running_time) + "}}");
    EXPECT_EQ(res.get_resc_remain_time(), c.remain);
  }
  res.valid_time(600);
}

TEST_F(ResourceTest, CancelStopsTheWaits)
{
  bool cancel = false;
  // The first sleep sets cancel, so the status wait stops after its single 1 s pause.
  clock_.on_sleep([&](const ACE_Time_Value&) { cancel = true; });
  fault(R"({"action": "resource", "method": "POST", "path": "/backupresources$",
            "states": ["creating"]})");
  {
    Normal_Resource res(true, vc_.vrm(), [&] { return cancel; });
    EXPECT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 7200), -1);
    EXPECT_EQ(clock_.sleep_seconds(), std::vector<long>{1});
    // The release after the failed wait is sent all the same and finds the resource gone.
    EXPECT_EQ(requests("DELETE", "/backupresources/").size(), 1u);
    EXPECT_TRUE(res.uri().empty());
  }
  clock_.on_sleep(nullptr);

  // A release that VRM does not finish stops at the cancel test, and so does the destructor's.
  cancel = false;
  Normal_Resource res(true, vc_.vrm(), [&] { return cancel; });
  ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 7200), 0);
  const size_t sleeps_before = clock_.sleep_seconds().size();
  fault(R"({"action": "task", "method": "DELETE", "path": "/backupresources/", "count": 0,
            "states": ["running"]})");
  // The cancel is already set when release starts, so it stops without any pause, keeps the URI,
  // and the destructor's wait stops too.
  cancel = true;
  EXPECT_FALSE(res.release_resource());
  EXPECT_EQ(clock_.sleep_seconds().size(), sleeps_before);
  EXPECT_FALSE(res.uri().empty());
}

TEST_F(ResourceTest, ACancelEndsALongPauseWithinASecond)
{
  // The cancel comes 20 s into the wait and the release, in the middle of the 16 s pause
  // (1 + 2 + 4 + 8 = 15 s before it); it is noticed after the second it falls into.
  long slept = 0;
  // slept adds up every pause; the cancel test turns true once it reaches cancel_at.
  long cancel_at = 0;
  clock_.on_sleep([&](const ACE_Time_Value& d) { slept += static_cast<long>(d.sec()); });
  const auto cancel = [&] { return cancel_at > 0 && slept >= cancel_at; };
  struct Case {
    const char* name;
    const char* fault;
    const char* stopped;
  };
  const Case cases[] = {
      {"wait",
       R"({"action": "resource", "method": "POST", "path": "/backupresources$", "states": ["creating"]})",
       "Stopped waiting for backup/restore resource '"},
      {"release",
       R"({"action": "task", "method": "DELETE", "path": "/backupresources/", "count": 0,
           "states": ["running"]})",
       "Stopped waiting for the release of backup/restore resource '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control("DELETE", "faults");
    log_.clear();
    cancel_at = 0;
    Normal_Resource res(true, vc_.vrm(), cancel);
    // The "release" case makes the resource before the fault is set, and the "wait" case makes it
    // under the fault.
    const bool wait = std::string(c.name) == "wait";
    if (!wait)
      ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 7200), 0);
    fault(c.fault);
    // Resets slept after creation, so only the faulted wait or release counts toward the 20 s.
    slept = 0;
    cancel_at = 20;
    if (wait)
      EXPECT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 7200), -1);
    else
      EXPECT_FALSE(res.release_resource());
    // Exactly 20: the 16 s pause ends one second after the cancel, not at its full length.
    EXPECT_EQ(slept, 20) << "slept past the cancel";
    EXPECT_NE(all_log_text().find(c.stopped), std::string::npos) << all_log_text();
    cancel_at = 0;
    control("DELETE", "faults");
  }
  clock_.on_sleep(nullptr);
}

TEST_F(ResourceTest, ABare500ToTheReleaseQueryIsLoggedAndAskedAgainWithinTheBudget)
{
  Normal_Resource res(true, vc_.vrm());
  ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 7200), 0);
  const std::string uri = res.uri();
  fault(R"({"action": "task", "method": "DELETE", "path": "/backupresources/", "count": 0,
            "states": ["running"]})");
  // An HTML 500 body carries no VRM error code.
  fault(R"({"action": "raw", "method": "GET", "path": "/backupresources/", "count": 0,
            "http_status": 500, "body_text": "<html>Internal Server Error</html>"})");
  clear_requests();
  log_.clear();
  const long slept = sum(clock_.sleep_seconds());
  EXPECT_FALSE(res.release_resource());
  EXPECT_GE(sum(clock_.sleep_seconds()) - slept, 7200);
  const size_t queries = requests("GET", "/backupresources/").size();
  EXPECT_GT(queries, 1u);
  // Each such answer is logged once, as a 500 with no VRM error, and then asked again.
  EXPECT_EQ(log_.count("VRM answered the query of backup/restore resource '" + uri +
                       "' with HTTP status 500 and no VRM error; it is asked again."),
            queries);
  EXPECT_TRUE(logged(LM_ERROR, "Timed out waiting for FusionCompute to release backup/restore "
                               "resource '" + uri + "'.\n"));
  // A bare 500 is not reported as an unexpected error.
  EXPECT_EQ(log_.count("Unexpected error"), 0u) << all_log_text();
  control("DELETE", "faults");
}

TEST_F(ResourceTest, TlsUsesVrmsCertificateAndNeverFallsBackToPlain)
{
  {
    Normal_Resource res(true, vc_.vrm());
    // ssl true asks for transMode lanssl and gets the TLS server's port.
    ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", true, 600), 0)
        << all_log_text();
    EXPECT_EQ(requests("POST", "/backupresources").at(0).body.get_obj().at("transMode").get_str(),
              "lanssl");
    EXPECT_EQ(res.port(), tls_->port());
    std::shared_ptr<FusionCompute_Client> cli =
        res.generate_client({}, RETRY, TIMEOUTS, fusioncompute::FusionCompute_Mode_LAN);
    ASSERT_TRUE(cli) << all_log_text();
    std::string buf(4096, '\0');
    ASSERT_EQ(cli->read_disk(&buf[0], 0, buf.size()), 4096);
    EXPECT_EQ(buf, std::string(4096, '\xAB'));
    // A single TLS connection, which the read above used.
    EXPECT_EQ(tls_->connections(), 1u);
  }

  // VRM hands out no certificate for a TLS resource: no connection at all.
  configure_cna("");
  log_.clear();
  Normal_Resource res(true, vc_.vrm());
  ASSERT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", true, 600), 0);
  EXPECT_FALSE(res.generate_client({}, RETRY, TIMEOUTS, fusioncompute::FusionCompute_Mode_LAN));
  EXPECT_NE(all_log_text().find("refusing a plain connection"), std::string::npos);
  // The refused client opened no connection, TLS or plain.
  EXPECT_EQ(tls_->connections(), 1u);
  EXPECT_EQ(plain_->connections(), 0u);
}

TEST_F(ResourceTest, TokenAndCertificateAreMaskedInLoggedReplies)
{
  // Without a status the wait fails and logs the whole reply, which has its token and certificate
  // masked.
  fault(R"({"action": "modify", "method": "GET", "path": "/backupresources/",
            "remove_keys": ["status"]})");
  Normal_Resource res(true, vc_.vrm());
  EXPECT_EQ(res.create_resource(volume(), "127.0.0.1", snap_urn(), "", true, 600), -1);
  EXPECT_NE(all_log_text().find("Failed to obtain status of the resource, {"), std::string::npos);
  const std::string text = all_log_text();
  EXPECT_EQ(text.find("BEGIN CERTIFICATE"), std::string::npos);
  // The token of the resource the simulator made (released since, so taken from its log).
  const json_spirit::Array log = sim_.requests();
  bool saw_token = false;
  for (const json_spirit::Value& e : log) {
    const json_spirit::Value* reply = json_spirit::object_get_value(e.get_obj(), "reply");
    if (reply == nullptr || reply->type() != json_spirit::obj_type)
      continue;
    const std::string* token = json_spirit::object_get_str(reply->get_obj(), "token");
    if (token == nullptr)
      continue;
    saw_token = true;
    EXPECT_EQ(text.find(*token), std::string::npos);
  }
  EXPECT_TRUE(saw_token);
}

TEST(ResourceReply, ReadyReplyParsing)
{
  // hostPort must be a string. Trailing text after digits is ignored ("443abc" gives 443). 65536
  // fails with errno 34 (ERANGE), "abc" and "" fail with errno 22 (EINVAL). A number, a missing
  // key or a non-object fails the parse.
  struct Case {
    const char* json;
    bool ok;
    uint16_t port;
    const char* message;  // start of the logged line on failure
  } const cases[] = {
      {R"({"hostIP": "h", "hostPort": "0", "targetFile": "/f", "token": "t"})", true, 0, nullptr},
      {R"({"hostPort": "65535", "token": "t"})", true, 65535, nullptr},
      {R"({"hostPort": "443abc", "token": "t"})", true, 443, nullptr},
      {R"({"hostPort": "65536", "token": "t"})", false, 0,
       "Failed to convert remote port '65536' to integer, errno=34"},
      {R"({"hostPort": "abc", "token": "t"})", false, 0,
       "Failed to convert remote port 'abc' to integer, errno=22"},
      {R"({"hostPort": "", "token": "t"})", false, 0, "Failed to convert remote port '' to"},
      {R"({"hostPort": 443, "token": "t"})", false, 0,
       "Failed to parse the information of FusionCompute resource: "},
      {R"({"token": "t"})", false, 0, "Failed to parse the information of FusionCompute resource: "},
      {R"({"hostPort": "443"})", false, 0,
       "Failed to parse the information of FusionCompute resource: "},
      {R"(["not an object"])", false, 0,
       "Failed to parse the information of FusionCompute resource: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    testbed::Log_Capture log;
    json_spirit::Value v;
    ASSERT_TRUE(json_spirit::read(c.json, v));
    // An empty session, since parsing a reply needs no VRM.
    Normal_Resource res(true, std::weak_ptr<fusioncompute::Vrm>());
    EXPECT_EQ(res.from_origin_json(v), c.ok);
    if (c.ok) {
      EXPECT_EQ(res.port(), c.port);
    } else {
      bool found = false;
      for (const testbed::Log_Line& l : log.lines())
        found = found || (l.priority == LM_ERROR && l.text.rfind(c.message, 0) == 0);
      EXPECT_TRUE(found);
    }
  }
}

TEST_F(ResourceTest, PreconditionsAndAGoneSession)
{
  Normal_Resource res(true, vc_.vrm());
  EXPECT_EQ(res.create_resource(volume(), "", snap_urn(), "", false, 600), -1);
  EXPECT_TRUE(check_failed("app_ip is empty"));
  fusioncompute::Volume no_uri = volume();
  no_uri.uri.clear();
  EXPECT_EQ(res.create_resource(no_uri, "127.0.0.1", snap_urn(), "", false, 600), -1);
  EXPECT_TRUE(check_failed("vol.uri is empty"));
  // Nothing was created, so wait fails its URI check.
  EXPECT_FALSE(res.wait());
  EXPECT_TRUE(check_failed("uri_ is empty"));
  // With no resource the remaining time is 0.
  EXPECT_EQ(res.get_resc_remain_time(), 0);
  EXPECT_FALSE(res.generate_client({}, RETRY, TIMEOUTS, fusioncompute::FusionCompute_Mode_LAN));

  // An empty session fails its check before any request.
  Normal_Resource orphan(true, std::weak_ptr<fusioncompute::Vrm>());
  EXPECT_EQ(orphan.create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 600), -1);
  EXPECT_TRUE(check_failed("vrm is NULL"));
  EXPECT_TRUE(requests().empty());
}

} // namespace
} // namespace vcenter_test
