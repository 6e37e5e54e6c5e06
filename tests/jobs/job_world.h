#pragma once
// Backup and restore jobs end to end: the agent host program runs a job definition with the real
// plug-in, whose servants are real starter processes, against the test world (VRM simulator over
// the VBS fake, CNA disk servers, backup-server fake) with tests/jobs/fixtures/job_world.json.
// The fixture starts the world once per suite, writes the host's settings and installs the
// servants' svc.conf below FC_ROOT_DIR. Other suites (tests/faults) start it with their own
// scenario through start_world.
#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "platform/json/json_spirit_value.h"
#include "testbed/world/other_vrm.h"
#include "testbed/world/world.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace jobs_test {

// One run of agent_host, its output in files. env: "NAME=value" entries added to (or replacing
// those of) this process's environment for it and the servants it starts. wrapper: a command
// that runs agent_host's command line, given as its last arguments (say, in a namespace of its
// own); the exit code is then the wrapper's.
class Agent_Run {
public:
  explicit Agent_Run(const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {},
                     const std::vector<std::string>& wrapper = {});
  ~Agent_Run();
  Agent_Run(const Agent_Run&) = delete;
  Agent_Run& operator=(const Agent_Run&) = delete;

  // The exit code; -1 when it did not end within the limit (a hang) or was killed.
  int wait(int seconds = 600);
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // For a failed assertion: the summary line and the log's failure lines first, then the whole
  // log (a long report may be cut in its middle).
  std::string report() const;
  // The run-job summary line.
  json_spirit::Value summary() const;

private:
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
  std::string out_;
  std::string err_;
};

class Job_World_Test : public ::testing::Test {
protected:
  static constexpr const char* SITE = "J0BS0001";
  static constexpr const char* OTHER_SITE = "J0BS0002";  // the second VRM's
  static constexpr const char* ALPHA = "7a0b0000-0000-4000-8000-000000000001";
  static constexpr const char* BETA = "7a0b0000-0000-4000-8000-000000000002";
  static constexpr const char* GAMMA = "7a0b0000-0000-4000-8000-000000000003";

  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // Starts the world with this scenario file and writes the host's settings; a suite calls it
  // once from its SetUpTestSuite. ceph: FusionOne disks are RBD images in the ctest Ceph cluster
  // (when there is one; world().has_ceph() says).
  static void start_world(const std::string& scenario, bool ceph = false);
  void SetUp() override;
  void TearDown() override;

  static testbed::World& world() { return *world_; }
  // "https://127.0.0.1:<port>/service/sites/<site>" + rest.
  static std::string url(const std::string& rest);

  // Writes a definition file; returns its path. host_id: the VRM account (empty: the world's
  // VRM over HTTPS). A backup's type is its subtype: writing the same id with another subtype
  // is how a schedule alternates full and incremental runs of one job.
  static std::string definition(const std::string& id, const std::string& type,
                                const std::string& source, const std::string& options,
                                int retry_seconds = 30, const std::string& host_id = std::string(),
                                const std::string& subtype = "full");
  // Starts (once per suite) a second VRM: the suite's scenario under OTHER_SITE, its own
  // simulator and CNA disk servers; its account is the agent host's under other_host_id().
  static void start_other_vrm();
  static testbed::Other_Vrm& other_vrm() { return *other_; }
  static std::string other_host_id();
  // Rewrites the host's settings with the world's VRM account naming its host as `host` (say
  // "localhost" for "127.0.0.1"): the same VRM spelt another way.
  static void set_vrm_host(const std::string& host);
  // The catalog's sets of a VM under a job source.
  static std::vector<FusionCompute_Backup_Set> sets_of(const std::string& vm_uuid,
                                                       const std::string& resource);

  // The job result's VM histories by uuid.
  static std::map<std::string, json_spirit::Object> histories(const json_spirit::Value& summary);
  // Servant processes (starter) still alive that this test program started.
  static std::vector<pid_t> live_servants();

  static json_spirit::Object sim_state();
  // Deletes a VM through VRM (its plain HTTP port) as a user would.
  static void delete_vm_by_hand(const std::string& vm_uri);
  // VM ids of the simulator ("i-..."), created VMs included.
  static std::vector<std::string> vm_ids();

  // The live file of a volume (id, URN or URI) and its size.
  static std::string volume_file(const std::string& volume, unsigned long long& size);
  // The scratch root (FC_ROOT_DIR) of this test program.
  static std::string root_dir();

  static std::unique_ptr<testbed::World> world_;
  static std::unique_ptr<testbed::Other_Vrm> other_;
  static std::string pool_dir_;
  static std::string scenario_;
  static std::string vrm_host_;

private:
  static void write_host_settings();
};

} // namespace jobs_test
