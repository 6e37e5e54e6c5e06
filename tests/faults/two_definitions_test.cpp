// Jobs as administrators set them up on a VM with a DSWare disk, whose backups keep a snapshot
// only for the next incremental one: a daily incremental definition and a weekly full one, each
// its own job source, stay out of each other's way; a run that falls back to a full one (or
// whose chunk succeeded when tried again) and then fails names what made it fail, not what it
// recovered from.
#include "fault_matrix.h"

#include "platform/json/json_dump.h"

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace faults_test {
namespace {

const char* const OPTIONS = R"({"channels": 2, "sock_connect_timeout": 3, "sock_send_timeout": 3,
    "sock_recv_timeout": 3, "retry_max_retries": 1, "retry_max_internal": 1,
    "max_waiting_timeout": 20})";

const char* const FALLBACK = "Rollback the job to do a full backup.";
// What VRM's answer about a snapshot that is gone used to be logged as, at error level.
const char* const GONE_AS_ERROR = "Failed to query FusionCompute snapshot by uri";

const std::vector<Cell> cells = {
    {"twodef-dsware", Kind::backup, Expect::succeeds, {}, {}, {}, Act::none, "", true},
    {"fallback-pool-full", Kind::backup, Expect::fails, {}, {}, {}, Act::none, "", true},
    {"fallback-commit", Kind::backup, Expect::fails, {}, {}, {}, Act::none, "", true},
    {"retried-commit", Kind::backup, Expect::fails, {}, {}, {}, Act::none, "", true},
    {"fallback-ok", Kind::backup, Expect::succeeds, {}, {}, {}, Act::none, "", true},
};

std::size_t count_of(const std::string& log, const std::string& what)
{
  std::size_t n = 0;
  for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
    ++n;
  return n;
}

std::string text(const json_spirit::Value& v, const char* key)
{
  if (v.type() != json_spirit::obj_type)
    return std::string();
  const json_spirit::String_type* const s = json_spirit::object_get_str(v.get_obj(), key);
  return s != nullptr ? *s : std::string();
}

// A restore point: the set and the disk's digest when it was taken.
struct Point {
  std::string source;
  FusionCompute_Backup_Set set;
  std::string digest;
};

class Two_Definitions_Test : public Fault_Matrix_Test {
protected:
  static void SetUpTestSuite() { start_matrix({&cells}); }

  // The backup definition `id` of the cell's VM under the job source `source`.
  static std::string backup_definition(const std::string& id, const std::string& source,
                                       const std::string& cell, const std::string& subtype)
  {
    const std::string src = R"({"id": ")" + source +
                            R"(", "entries": [{"type": "VirtualMachine", "name": ")" + cell +
                            R"(", "url": ")" + url("/vms/" + vm_id(cell)) + R"("}]})";
    return definition(id, "backup", src, OPTIONS, 1, std::string(), subtype);
  }

  // A restore job of these points of one job source, each into a new VM "<cell>-<n>".
  static std::string restore_definition(const std::string& id, const std::string& source,
                                        const std::string& cell, const std::vector<Point>& points)
  {
    std::string entries;
    for (std::size_t i = 0; i < points.size(); ++i)
      entries += std::string(entries.empty() ? "" : ",") + R"({"source": {"vm_name": ")" + cell +
                 R"(", "vm_uri": "/service/sites/)" + SITE + "/vms/" + vm_id(cell) +
                 R"(", "vm_uuid": ")" + vm_uuid(cell) + R"("}, "options": {"location_urn": "urn:sites:)" +
                 SITE + R"(:clusters:c1", "restore_timepoint": ")" +
                 std::to_string(points[i].set.end_time) + R"(", "restore_vm_name": ")" +
                 target(source, i) + R"(", "restore_vm_uri": ""}})";
    const std::string src = R"({"id": ")" + source + R"(", "entries": [)" + entries + "]}";
    return definition(id, "restore", src, OPTIONS, 1);
  }

  static std::string target(const std::string& source, std::size_t i)
  {
    return source + "-" + std::to_string(i);
  }

  // A restore names its point by the second its set ended in: no two points may share one.
  static void after_second(std::uint32_t end)
  {
    for (int i = 0; i < 400 && static_cast<std::uint32_t>(std::time(nullptr)) <= end; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // 4 s: a hang guard only
  }
};

TEST_F(Two_Definitions_Test, a_daily_incremental_stays_incremental_between_weekly_fulls)
{
  const std::string cell = "twodef-dsware";
  const std::string volume = volume_of_(vm_id(cell));
  // d: the daily incremental definition, W: the weekly full one.
  const std::string order = "ddWdWd";
  std::vector<Point> daily, weekly;
  std::uint32_t last_end = 0;
  int round = 0;
  for (const char job : order) {
    const bool is_daily = job == 'd';
    const std::string source = is_daily ? "res-daily" : "res-weekly";
    SCOPED_TRACE(std::string("run ") + std::to_string(round + 1) + " (" + job + ")");
    // New bytes in a block of its own, and over a block an earlier run wrote.
    ASSERT_TRUE(world().write_disk(volume, static_cast<std::uint64_t>(round + 8) << 21,
                                   std::string(8192, static_cast<char>('k' + round))));
    ASSERT_TRUE(world().write_disk(volume, 4096, std::string(512, static_cast<char>('A' + round))));
    ++round;
    after_second(last_end);
    const std::size_t before = sets_of(vm_uuid(cell), source).size();
    Agent_Run run({"run-job", backup_definition(is_daily ? "daily" : "weekly", source, cell,
                                                is_daily ? "incremental" : "full")});
    ASSERT_EQ(run.wait(300), 0) << run.report();
    const std::vector<FusionCompute_Backup_Set> sets = sets_of(vm_uuid(cell), source);
    ASSERT_EQ(sets.size(), before + 1);
    const Point p{source, sets.back(), disk_digest(volume)};
    ASSERT_FALSE(p.digest.empty());
    last_end = p.set.end_time;
    // Sets whose snapshots an earlier run deleted are no error of a backup that succeeds.
    EXPECT_EQ(run.err().find(GONE_AS_ERROR), std::string::npos) << run.report();
    if (is_daily && !daily.empty()) {
      // A real incremental: read against the daily before it, in the daily chain.
      EXPECT_EQ(run.err().find(FALLBACK), std::string::npos) << run.report();
      EXPECT_EQ(p.set.base_uuid, daily.back().set.uuid);
      EXPECT_EQ(p.set.incarnation, daily.front().set.uuid);
    }
    (is_daily ? daily : weekly).push_back(p);
  }
  ASSERT_EQ(daily.size(), 4u);
  ASSERT_EQ(weekly.size(), 2u);

  // Every point, into a new VM, holds the disk's bytes at its time.
  for (const std::vector<Point>* points : {&daily, &weekly}) {
    const std::string source = points->front().source;
    SCOPED_TRACE(source);
    Agent_Run restore({"run-job", restore_definition(source + "-restore", source, cell, *points)});
    ASSERT_EQ(restore.wait(600), 0) << restore.report();
    for (std::size_t i = 0; i < points->size(); ++i) {
      const std::string made = volume_of_vm_named(target(source, i));
      ASSERT_FALSE(made.empty()) << target(source, i);
      EXPECT_EQ(disk_digest(made), (*points)[i].digest) << target(source, i) << ": point of set "
                                                  << (*points)[i].set.uuid;
    }
  }
  EXPECT_TRUE(live_servants().empty());
}

TEST_F(Two_Definitions_Test, a_run_that_recovered_and_then_failed_names_its_own_cause)
{
  const struct {
    const char* cell;
    std::vector<std::string> faults;
    const char* cause;      // in the job's message and its alert
    const char* recovered;  // what the run recovered from besides the fallback: in the log only
  } cases[] = {
      {"fallback-pool-full", {"FC_TEST_POOL_FAULT=write=ENOSPC,after=1,count=0"}, "No space left on device", ""},
      {"fallback-commit", {"FC_TEST_CATALOG_FAULT=commit,count=0"}, "injected commit failure", ""},
      // The chunk's write fails once and succeeds when tried again; then the commit is refused.
      {"retried-commit", {"FC_TEST_POOL_FAULT=write=EDQUOT,count=1", "FC_TEST_CATALOG_FAULT=commit,count=0"},
       "injected commit failure", "Disk quota exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    const std::string def = std::string("def-") + c.cell;
    const std::string source = std::string("res-") + c.cell;
    {
      Agent_Run full({"run-job", backup_definition(def, source, c.cell, "full")});
      ASSERT_EQ(full.wait(300), 0) << full.report();
    }
    // The full kept no snapshot: the incremental falls back to a full one, which then fails.
    Agent_Run run({"run-job", backup_definition(def, source, c.cell, "incremental")}, c.faults);
    ASSERT_EQ(run.wait(300), 1) << run.report();
    const std::string log = run.err();
    EXPECT_NE(log.find(GONE_AS_ERROR), std::string::npos) << "no fallback after a look\n" << log;
    EXPECT_NE(log.find(FALLBACK), std::string::npos) << "no fallback\n" << log;
    EXPECT_NE(log.find(c.cause), std::string::npos) << "not the fault's failure\n" << log;
    std::vector<std::string> recovered = {"snapshot", FALLBACK};
    if (*c.recovered != '\0') {
      EXPECT_NE(log.find(c.recovered), std::string::npos) << "no failed attempt\n" << log;
      EXPECT_NE(log.find("Attempt 2 of 2"), std::string::npos) << "no retry\n" << log;
      recovered.push_back(c.recovered);
    }
    const json_spirit::Value summary = run.summary();
    EXPECT_EQ(text(summary, "outcome"), "failed");
    const std::string message = text(summary, "message");
    EXPECT_NE(message.find(c.cause), std::string::npos) << json_spirit::write(summary);
    ASSERT_EQ(summary.type(), json_spirit::obj_type);
    const json_spirit::Array* const alerts = json_spirit::object_get_array(summary.get_obj(), "alerts");
    ASSERT_NE(alerts, nullptr);
    ASSERT_FALSE(alerts->empty()) << json_spirit::write(summary);
    bool named = false;
    for (const json_spirit::Value& a : *alerts) {
      const std::string alert = json_spirit::write(a);
      named = named || alert.find(c.cause) != std::string::npos;
      for (const std::string& r : recovered)
        EXPECT_EQ(alert.find(r), std::string::npos) << alert;
    }
    EXPECT_TRUE(named) << json_spirit::write(summary);
    for (const std::string& r : recovered)
      EXPECT_EQ(message.find(r), std::string::npos) << message;
    EXPECT_EQ(sets_of(vm_uuid(c.cell), source).size(), 1u);
    EXPECT_TRUE(live_servants().empty());
  }
}

TEST_F(Two_Definitions_Test, a_fallback_that_succeeds_looks_for_the_gone_base_once)
{
  const std::string cell = "fallback-ok";
  const std::string def = "def-fallback-ok", source = "res-fallback-ok";
  {
    Agent_Run full({"run-job", backup_definition(def, source, cell, "full")});
    ASSERT_EQ(full.wait(300), 0) << full.report();
  }
  // The full kept no snapshot: the incremental falls back to a full one and succeeds. The look
  // that found the base gone is the only line about it; the clean-up does not look again.
  Agent_Run run({"run-job", backup_definition(def, source, cell, "incremental")});
  ASSERT_EQ(run.wait(300), 0) << run.report();
  const std::string log = run.err();
  EXPECT_EQ(count_of(log, FALLBACK), 1u) << log;
  EXPECT_EQ(count_of(log, GONE_AS_ERROR), 1u) << log;
  EXPECT_EQ(log.find("Failed to find the last snapshot"), std::string::npos) << log;
  EXPECT_EQ(sets_of(vm_uuid(cell), source).size(), 2u);
  EXPECT_TRUE(live_servants().empty());
}

} // namespace
} // namespace faults_test
