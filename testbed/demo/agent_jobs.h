#pragma once
// Jobs run the way the backup server runs them: `agent_host run-job DEFINITION.json` as a
// subprocess, with the host settings naming the test world, and the servants' svc.conf where
// servants look for it below FC_ROOT_DIR.
#include "platform/json/json_spirit_value.h"
#include "testbed/world/world.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace demo {

// Writes the host settings (host id, backup server = the world's fake over HTTPS, access key,
// the storage pool pool_uuid at pool_dir, the VRM account of the world's simulator over HTTPS)
// to `file` (mode 0600) and points FC_HOST_SETTINGS at it for this process and its children;
// copies the servants' svc.conf below $FC_ROOT_DIR.
bool prepare_agent(const testbed::World& world, const std::string& pool_dir, const std::string& pool_uuid,
                   const std::string& file, std::string& error);

// A VM of the world's site as a job definition names it.
struct Job_Vm {
  std::string id;    // i-...
  std::string name;
  std::string uuid;
};

// The definition of a backup job ("full", "incremental" or "cumulative") of these VMs into the
// storage pool pool_uuid, chained by resource_id, as the backup server hands it to run-job;
// written to `file`. workers_per_disk > 0 sets "parallel_workers_per_disk" (else the job's default).
bool write_backup_definition(const testbed::World& world, const std::string& file, const std::string& def_id,
                             const std::string& subtype, const std::vector<Job_Vm>& vms,
                             const std::string& resource_id, const std::string& pool_uuid, int channels,
                             std::string& error, int workers_per_disk = 0);

// One VM of a restore definition: the point of `vm` whose set ended at end_time, into a new VM
// named target_name, or over the original VM.
struct Restore_Entry {
  Job_Vm vm;
  std::uint32_t end_time = 0;
  std::string target_name;
  bool original = false;
};

bool write_restore_definition(const testbed::World& world, const std::string& file, const std::string& def_id,
                              const std::vector<Restore_Entry>& entries, const std::string& resource_id,
                              const std::string& pool_uuid, std::string& error);

// One `agent_host run-job` run; stdout and stderr go to files beside the definition
// (DEFINITION.out and DEFINITION.log), or to LOGS.out and LOGS.log when `logs` names a run of a
// definition run again and again.
class Agent_Job_Run {
public:
  explicit Agent_Job_Run(const std::string& definition_file, const std::string& logs = "");
  ~Agent_Job_Run();
  Agent_Job_Run(const Agent_Job_Run&) = delete;
  Agent_Job_Run& operator=(const Agent_Job_Run&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits for the end, calling tick about every 250 ms; stop() true sends SIGINT once (the host
  // then cancels the job). Answers the exit code, -1 for a signal or no process.
  int wait(const std::function<void()>& tick, const std::function<bool()>& stop);
  // The run-job summary (the last line of stdout); null when there is none.
  json_spirit::Value summary() const;
  const std::string& err_file() const { return err_; }

private:
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
  std::string out_;
  std::string err_;
};

// Servant processes (starter) that are still alive and were started for this FC_ROOT_DIR.
std::vector<pid_t> live_servants();

} // namespace demo
