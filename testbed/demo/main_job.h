#pragma once
// The main job against the test world: three VMs (NFS + DSWare, NFS + FusionOne, NFS), backed
// up under one backup definition that runs again and again as a schedule runs it (full,
// incremental, cumulative) with writes into every disk in between, then every restore point
// proved by comparing the SHA-256 of the disk at the backup with the SHA-256 of what the backup
// gives back. docs/demo.md tells how to read its tables.
#include "platform/json/json_spirit_value.h"
#include "testbed/world/world.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace demo {

struct Main_Job_Options {
  std::string scenario;   // testbed/demo/main_job_world.json
  std::string work_dir;   // pool, reconstructed disks, logs
  bool verbose = false;
};

// One row of the final table.
struct Proof_Row {
  std::string vm;
  std::string disk;
  std::string kind;
  std::string point;           // full, incremental, cumulative
  std::uint64_t backed_up = 0; // changed bytes the set holds for the disk
  std::uint64_t stored = 0;    // bytes of its chunk images
  double seconds = 0;          // the VM's backup
  std::string source_sha;      // the disk when it was backed up, through the simulator
  std::string restored_sha;    // the disk given back by the backup
  std::string into;            // where the restored disk is: "replay", "new VM i-...", "original"
};

// One point of a VM's chain under its backup definition (the table below the proofs).
struct Chain_Row {
  std::string vm;
  std::string definition;  // the backup job definition the point's run ran
  std::string point;       // as the proof rows name it (full, incremental*, ...)
  std::string set_uuid;
  std::string run_id;      // the run's own id, under which its chunk images lie
  std::string chain;       // the points a restore of this one replays, oldest first
};

class Main_Job {
public:
  explicit Main_Job(Main_Job_Options options);
  // Runs the whole flow; false with error() on the first failure.
  bool run(const std::atomic<bool>& stop);
  const std::string& error() const { return error_; }
  const std::vector<Proof_Row>& rows() const { return rows_; }
  // Every VM's points under its one backup definition, oldest first.
  const std::vector<Chain_Row>& chains() const { return chains_; }
  // Lines saying what this build could not do and so was left out.
  const std::vector<std::string>& skipped() const { return skipped_; }
  // Lines saying what was left behind that should not be.
  const std::vector<std::string>& leftovers() const { return leftovers_; }

private:
  struct Disk {
    std::string id;
    std::string kind;
    std::string uuid;
    bool backed_up = true;
  };
  struct Vm {
    std::string id;
    std::string name;
    std::string uuid;
    std::vector<Disk> disks;
  };
  struct Point {
    std::string vm_id;
    std::string label;
    std::string set_uuid;
    double seconds = 0;
    std::uint32_t end_time = 0;  // the set's, as the catalog keeps it
    std::string definition;      // the backup definition whose run made the set
    std::string run_id;          // that run's id
    std::vector<std::string> source_sha;  // by disk, backed-up disks only
  };

  bool prepare_scenario_(std::string& scenario_file);
  bool load_vms_(const std::string& scenario_file);
  bool write_changes_(unsigned round);
  bool backup_all_(const std::string& label, int subtype, const std::atomic<bool>& stop);
  // The backup as the backup server runs it: `agent_host run-job` of a definition naming both
  // VMs, its servants real starter processes.
  // Every backup is a run of the same definition, rewritten with the run's backup type, as a
  // schedule starts one job again and again.
  bool backup_job_(const std::string& label, int subtype, const std::atomic<bool>& stop);
  // Runs the definition written to def_file through `agent_host run-job`, calling tick while it
  // runs; prints how it ended. `what` names the job in a failure; `seconds` is how long it ran;
  // `logs` (when not empty) names the run's log files instead of the definition file.
  bool run_job_(const std::string& def_id, const std::string& def_file, const std::string& what,
                const std::function<void()>& tick, const std::atomic<bool>& stop, double& seconds,
                const std::string& logs = "");
  // A new point of vm under the backup definition: made by that definition, by a run of its own.
  bool check_run_(const Point& point, const std::string& vm_name);
  bool backup_vm_(const Vm& vm, const std::string& label, int subtype, Point& point,
                  const std::atomic<bool>& stop);
  bool prove_(const Point& point);
  // Restores the point through VM_Restore into a new VM (created here the way the restore job
  // creates one) or over the original VM, and adds a row per disk.
  // Whether this build's restore servant writes every disk kind of the VM (says so when not).
  bool restorable_(const Vm& vm);
  bool restore_(const Point& point, bool original, const std::atomic<bool>& stop);
  // The same through `agent_host run-job` of a restore definition: the job creates new VMs or
  // stops and snapshots the originals, real restore servants write the disks.
  bool restore_job_(const std::string& label, bool original, const std::atomic<bool>& stop);
  // The target VM's disks by backed-up volume uuid (a created VM names its disks so).
  bool target_volumes_(const std::string& vm_uri, const Vm& vm, bool original, std::string& target_uuid,
                       std::map<std::string, std::string>& volumes);
  void add_restore_rows_(const Point& point, const Vm& vm, const std::string& into, double seconds,
                         const std::map<std::string, std::string>& volumes);
  bool create_vm_(const Vm& vm, const std::string& set_uuid, std::string& vm_uri);
  bool check_leftovers_();
  bool disk_sha_(const std::string& volume, std::string& sha);
  bool fail_(const std::string& text);

  Main_Job_Options options_;
  std::string pool_dir_;
  std::vector<Vm> vms_;
  std::vector<Point> points_;
  std::vector<Proof_Row> rows_;
  std::vector<Chain_Row> chains_;
  std::map<std::string, std::string> point_names_;  // set uuid -> the point's name in the rows
  std::vector<std::string> skipped_;
  std::vector<std::string> leftovers_;
  testbed::World* world_ = nullptr;
  int next_id_ = 0;
  unsigned backup_runs_ = 0;
  std::size_t created_vms_ = 0;
  std::size_t safety_snapshots_ = 0;  // taken by restore jobs before overwriting an original
  std::string error_;
};

} // namespace demo
