// A job canceled while its writes wait for a low rate limit: the servant sees the cancel within
// a second of it (every wait of a servant looks at its cancel at least once a second), ends
// through its normal clean-up and leaves nothing behind: no snapshot, backup resource, chunk
// image or servant process.
#include "fault_matrix.h"

#include "backup/json_spirit/json_extract.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace faults_test {
namespace {

const std::vector<Cell> rate_vms = {
    {"rate-cancel", Kind::backup, Expect::fails},
};

std::string text(const json_spirit::Value& v, const char* key)
{
  if (v.type() != json_spirit::obj_type)
    return std::string();
  return json_spirit::object_get_or_default(v.get_obj(), key, "");
}

class Rate_Limit_Faults_Test : public Fault_Matrix_Test {
protected:
  static void SetUpTestSuite() { start_matrix({&rate_vms}); }

  static std::set<std::string> ids(const char* kind)
  {
    std::set<std::string> out;
    const json_spirit::Object state = sim_state();
    if (const json_spirit::Array* list = json_spirit::object_get_array(state, kind))
      for (const json_spirit::Value& v : *list)
        out.insert(text(v, "id"));
    return out;
  }

  // Adds the rate limits to a definition file.
  static void limit(const std::string& def, const std::string& limits)
  {
    std::ifstream in(def);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(body.empty());
    body.erase(body.rfind('}'));
    std::ofstream(def) << body << R"(, "rate_limits": )" << limits << "}";
  }
};

TEST_F(Rate_Limit_Faults_Test, a_cancel_under_a_low_rate_limit_ends_the_job_at_once_and_cleanly)
{
  const std::string cell = "rate-cancel";
  const std::string vm = vm_id(cell);
  // 16 MiB of noise, which compression does not shrink: two minutes at 128 KiB/s, far beyond
  // the hang guard below.
  std::string noise(16u << 20, '\0');
  std::mt19937 gen(35);
  for (char& c : noise)
    c = static_cast<char>(gen());
  ASSERT_TRUE(world().write_disk("vol-" + vm.substr(2), 0, noise));

  const std::set<std::string> snapshots_before = ids("snapshots");
  const std::set<std::string> resources_before = ids("resources");
  const std::string source = R"({"id": "res-rate", "entries": [{"type": "VirtualMachine", "name": ")" +
                             cell + R"(", "url": ")" + url("/vms/" + vm) + R"("}]})";
  // Eight channels: the channels used to divide the limit, each stream waiting over a minute
  // for one frame.
  const std::string def = definition(cell, "backup", source, R"({"channels": 8,
      "sock_connect_timeout": 3, "sock_send_timeout": 3, "sock_recv_timeout": 3,
      "retry_max_retries": 1, "retry_max_internal": 1, "max_waiting_timeout": 20})", 1);
  limit(def, R"({"dest_rate_limits": [{"start_time": 0, "end_time": 86400,
                                        "max_bytes_per_second": 131072}]})");

  world().cna(false).clear_requests();
  world().cna(true).clear_requests();
  Agent_Run run({"run-job", def});
  // Once the disk is read, its first frame is on its way to the pool, held by the limit.
  bool reading = false;
  for (int i = 0; i < 4800 && !reading; ++i) {  // 2 min: a hang guard only
    reading = world().cna(false).request_count(0) + world().cna(true).request_count(0) > 0;
    if (!reading)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(reading) << "hang: the disk was never read\n" << run.report();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Agent_Run cancel({"cancel-job", cell});
  EXPECT_EQ(cancel.wait(60), 0) << cancel.report();
  const auto canceled = std::chrono::steady_clock::now();
  const int rc = run.wait(300);
  const auto took = std::chrono::steady_clock::now() - canceled;
  ASSERT_NE(rc, -1) << "hang: the job did not end\n" << run.report();
  // A hang guard, not a timing: a job deaf to the cancel would run two minutes (or its servant
  // be killed after a minute's grace, which the checks below catch).
  EXPECT_LT(took, std::chrono::seconds(90)) << run.report();
  std::cout << "[ cancel   ] the job ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the cancel" << std::endl;

  EXPECT_EQ(text(run.summary(), "outcome"), "canceled") << run.report();
  EXPECT_EQ(run.err().find("was ended after its job stopped"), std::string::npos)
      << "the servant did not end by itself\n" << run.report();
  EXPECT_TRUE(sets_of(vm_uuid(cell), "res-rate").empty());
  for (const std::string& id : ids("snapshots"))
    EXPECT_EQ(snapshots_before.count(id), 1u) << "a snapshot was left: " << id << "\n" << run.report();
  for (const std::string& id : ids("resources"))
    EXPECT_EQ(resources_before.count(id), 1u) << "a backup resource was left: " << id;
  EXPECT_TRUE(live_servants().empty()) << "a servant outlived its job";
  // No image, and no folder that a discarded image made.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(pool_dir_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    EXPECT_FALSE(it->is_regular_file()) << "an image was left: " << it->path();
    EXPECT_FALSE(it.depth() > 0 && it->is_directory() && std::filesystem::is_empty(it->path(), ec))
        << "an empty folder was left: " << it->path();
  }
}

} // namespace
} // namespace faults_test
