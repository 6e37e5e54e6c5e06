#pragma once
// The fault matrix: whole backup and restore jobs through the agent host and real servant
// processes while one peer injects one fault at one point (VRM simulator rules, CNA server
// faults, the pool and catalog stand-ins' test hooks, the VBS fake), a servant is killed or the
// job is canceled at a stage. Each cell has a VM of its own in a generated scenario. Whatever
// the fault, a cell holds when the job fails or succeeds as its row allows and never reports
// success falsely, and nothing is left: no VM snapshot, backup resource, created VM, servant
// process or chunk image outside a committed set; every committed set holds its disk's bytes
// and restores to them.
#include "tests/jobs/job_world.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace faults_test {

using jobs_test::Agent_Run;

enum class Kind { backup, restore };
enum class Expect { fails, succeeds, either };
// kill_host: the agent host killed outright (SIGKILL; its servants die with it). After a kill
// the same job runs once more, without the fault.
enum class Act { none, kill_servant, kill_host, cancel };

struct Cell {
  const char* name;  // unique; names the definition, the job source and the VM
  Kind kind;
  Expect expect;
  // Simulator fault rules; "{VM}" stands for the cell's VM id.
  std::vector<std::string> vrm_faults = {};
  // Faults of both CNA disk servers ("op=read,kind=close,count=1").
  std::vector<std::string> cna_faults = {};
  // "NAME=value" for agent_host and its servants (test hooks, the VBS fake's faults).
  std::vector<std::string> env = {};
  Act act = Act::none;
  // When to act: "METHOD part" of a simulator request whose path holds part ("part$": ends
  // with it), or "cna" (a disk request).
  const char* point = "";
  bool dsware = false;  // the VM's disk is a DSWare (VBS fake) volume
  // The VM's disk is a FusionOne volume (an RBD image); a restore cell restores a source VM
  // with such a disk.
  bool fusionone = false;
  // Changes to the FusionOne storage rows the servants get from the backup server, "key=value";
  // "{CEPH}" stands for ceph_dir(). The rows are put back after the job.
  std::vector<std::string> ceph_row = {};
  // A text the job's log must hold when the job fails: the fault took effect, not another one.
  const char* failure_log = "";
  // A restore cell that restores over its source VM (whose safety snapshot, of type "normal",
  // stays on purpose) instead of into a new VM.
  bool over_original = false;
};

class Fault_Matrix_Test : public jobs_test::Job_World_Test {
protected:
  // Starts a world whose scenario has one VM per backup cell of these tables, plus the source
  // VMs of the restore cells. With FusionOne cells the world uses the ctest Ceph cluster.
  static void start_matrix(const std::vector<const std::vector<Cell>*>& tables);
  // A folder of this test program for the Ceph files that cells name.
  static std::string ceph_dir();

  // Runs the cells in order and checks each; then restores every set the backup cells
  // committed and compares the restored disks with the backed-up ones.
  void run_table(const std::vector<Cell>& cells);

  // Two jobs started together on the VM of a backup cell (which run_table must not run): two
  // backups, then a restore over the VM and a backup after the disk was written. Each job runs
  // (the VM's lock makes them take turns) or fails saying the VM is busy; a backup's set holds
  // the VM as it was before or after the restore, never a mix, and restores exact.
  void run_two_jobs_on_one_vm(const std::string& cell);

  static std::string vm_id(const std::string& cell);
  static std::string vm_uuid(const std::string& cell);
  // The volume id of a cell's VM (by VM id).
  static std::string volume_of_(const std::string& vm_id);
  // The digest of a whole volume of any kind (testbed::disk_digest's, made by the simulator from
  // the blocks that hold data: equal exactly when two volumes of one size hold the same bytes);
  // empty when it cannot tell.
  static std::string disk_digest(const std::string& volume);
  // The first volume of the simulator's VM of that name (created VMs included); empty: none.
  static std::string volume_of_vm_named(const std::string& name);
  // Files outside every committed set (hidden ones too), and empty folders.
  void check_pool_();
  static std::set<std::string> committed_;  // pool paths of every committed piece
  // Ids of the simulator's "snapshots" or "resources".
  static std::set<std::string> ids_of(const char* kind);

private:
  void run_cell_(const Cell& cell);
  void backup_source_(const std::string& source_vm);
  // Empty when the two volumes hold the same bytes; otherwise how they differ.
  static std::string disk_difference_(const std::string& original, const std::string& restored);
  // After a killed job: the same job once more, without faults, must succeed and leave nothing
  // of either run (snapshots and resources against `before`, a second VM of the name).
  void rerun_(const Cell& cell, const std::string& def, const std::set<std::string>& snapshots_before,
              const std::set<std::string>& resources_before, const std::vector<std::string>& vms_before);
  void check_committed_sets_(const std::vector<Cell>& cells);
  static bool reached_(const Cell& cell);
  // Snapshots not in `before`; with keep_normal, not those of type "normal" (a restore's safety
  // snapshots) either.
  static std::vector<std::string> new_snapshots_(const std::set<std::string>& before, bool keep_normal);

  static std::map<std::string, int> index_;  // cell name -> VM number
  static std::vector<std::pair<std::string, std::string>> set_keys_;  // (vm uuid, source id)
  static std::set<std::string> sources_ready_;
};

} // namespace faults_test
