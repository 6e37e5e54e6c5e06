// The fault matrix, stages: a servant or the whole agent host killed and a job canceled while
// VRM makes the snapshot, while the backup resource gets ready, while the disk is read or
// written, while the snapshot is deleted; after a kill the same job runs again and must leave
// nothing of either run, also on a pool without O_TMPFILE. (A restore creates its VMs in the
// job's own process before any servant runs; a cancel there is a case of tests/jobs.)
#include "fault_matrix.h"

namespace faults_test {
namespace {

// VRM's task or resource stays "running" for a few polls, so that the job is caught inside it.
std::string slow_task(const char* method, const char* path)
{
  return std::string(R"({"action": "task", "method": ")") + method + R"(", "path": ")" + path +
         R"(", "states": ["running", "running", "running", "running", "success"]})";
}
const std::string SLOW_RESOURCE =
    R"({"action": "resource", "method": "POST", "path": "/backupresources$",
        "states": ["creating", "creating", "creating", "creating", "success"]})";
const char* const SLOW_READS = "op=read,kind=delay,value=400,count=0";
const char* const SLOW_WRITES = "op=write,kind=delay,value=400,count=0";

const std::vector<Cell> stage_cells = {
    // killed servant
    // Kills come once VRM has named what it makes (the servant polls its task or resource):
    // what a run records is what VRM's answer named.
    {"kill-at-snapshot", Kind::backup, Expect::fails, {slow_task("POST", "/vms/{VM}/snapshots$")},
     {}, {}, Act::kill_servant, "GET /tasks/"},
    {"kill-at-disk-read", Kind::backup, Expect::fails, {}, {SLOW_READS}, {}, Act::kill_servant, "cna"},
    {"restore-kill-at-disk-write", Kind::restore, Expect::fails, {}, {SLOW_WRITES}, {},
     Act::kill_servant, "cna"},
    {"kill-at-resource", Kind::backup, Expect::fails, {SLOW_RESOURCE}, {}, {}, Act::kill_servant,
     "GET /backupresources/"},
    {"kill-at-snapshot-delete", Kind::backup, Expect::either,
     {slow_task("DELETE", "/vms/{VM}/snapshots/[^/]+$")}, {}, {}, Act::kill_servant, "DELETE /snapshots/"},
    // killed agent host (its servants die with it)
    {"host-kill-at-snapshot", Kind::backup, Expect::fails, {slow_task("POST", "/vms/{VM}/snapshots$")},
     {}, {}, Act::kill_host, "GET /tasks/"},
    {"host-kill-at-disk-read", Kind::backup, Expect::fails, {}, {SLOW_READS}, {}, Act::kill_host, "cna"},
    {"host-kill-at-snapshot-delete", Kind::backup, Expect::either,
     {slow_task("DELETE", "/vms/{VM}/snapshots/[^/]+$")}, {}, {}, Act::kill_host, "DELETE /snapshots/"},
    {"restore-host-kill-at-disk-write", Kind::restore, Expect::fails, {}, {SLOW_WRITES}, {},
     Act::kill_host, "cna"},
    {"restore-over-kill-at-disk-write", Kind::restore, Expect::fails, {}, {SLOW_WRITES}, {},
     Act::kill_servant, "cna", false, false, {}, "", true},
    {"restore-over-host-kill-at-disk-write", Kind::restore, Expect::fails, {}, {SLOW_WRITES}, {},
     Act::kill_host, "cna", false, false, {}, "", true},
    // a pool without O_TMPFILE (an NFS mount): the killed writers' images have hidden names
    {"no-tmpfile-kill-at-disk-read", Kind::backup, Expect::fails, {}, {SLOW_READS},
     {"FC_TEST_NO_O_TMPFILE=1"}, Act::kill_servant, "cna"},
    {"no-tmpfile-host-kill-at-disk-read", Kind::backup, Expect::fails, {}, {SLOW_READS},
     {"FC_TEST_NO_O_TMPFILE=1"}, Act::kill_host, "cna"},
    // cancel
    {"cancel-at-snapshot", Kind::backup, Expect::fails, {slow_task("POST", "/vms/{VM}/snapshots$")},
     {}, {}, Act::cancel, "POST /snapshots$"},
    {"cancel-at-resource", Kind::backup, Expect::fails, {SLOW_RESOURCE}, {}, {}, Act::cancel,
     "POST /backupresources$"},
    {"cancel-at-snapshot-delete", Kind::backup, Expect::either,
     {slow_task("DELETE", "/vms/{VM}/snapshots/[^/]+$")}, {}, {}, Act::cancel, "DELETE /snapshots/"},
    {"restore-cancel-at-resource", Kind::restore, Expect::fails, {SLOW_RESOURCE}, {}, {}, Act::cancel,
     "POST /backupresources$"},
    {"restore-cancel-at-disk-write", Kind::restore, Expect::fails, {}, {SLOW_WRITES}, {}, Act::cancel,
     "cna"},
    // Last: it leaves the source VM partly written, and no rerun brings it back.
    {"restore-over-cancel-at-disk-write", Kind::restore, Expect::fails, {}, {SLOW_WRITES}, {},
     Act::cancel, "cna", false, false, {}, "", true},
};

// VMs for tests of their own, never run as cells.
const std::vector<Cell> own_vms = {
    {"together", Kind::backup, Expect::succeeds},
};

class Stage_Faults_Test : public Fault_Matrix_Test {
protected:
  static void SetUpTestSuite() { start_matrix({&stage_cells, &own_vms}); }
};

TEST_F(Stage_Faults_Test, every_cell_fails_or_succeeds_cleanly)
{
  run_table(stage_cells);
}

TEST_F(Stage_Faults_Test, two_jobs_on_one_vm_take_turns_or_one_says_it_is_busy)
{
  run_two_jobs_on_one_vm("together");
}

} // namespace
} // namespace faults_test
