// The fault matrix, peers: VRM (expired token, failing tasks, a failed backup resource, dropped
// connections, slow replies) and the CNA disk servers (dropped, short, stale and wrong replies,
// a stalled peer) at chosen points of a VM's backup and restore.
#include "fault_matrix.h"

namespace faults_test {
namespace {

// Patterns, with $ anchoring the end: SNAP matches only the snapshot collection (the POST that
// creates one), while SNAP_ONE's [^/]+ matches a single snapshot below it, which the DELETE rules
// target; without the anchor a rule for one would also catch the other.
const std::string SNAP = "/vms/{VM}/snapshots$";
const std::string SNAP_ONE = "/vms/{VM}/snapshots/[^/]+$";
const std::string RES = "/backupresources$";
const std::string CBT = "/getcbt$";

// Wraps a rule body into a JSON object, e.g. rule(R"("action": "drop")") gives {"action": "drop"};
// the cells build the bodies by splicing the path patterns above between raw-string pieces.
std::string rule(const std::string& body) { return "{" + body + "}"; }

// Each cell names a case, whether it backs up or restores, and the outcome it must end in, then
// VRM rules (fourth field) or CNA fault specs (fifth field). Throughout the table, faults given
// "count": 0 or count=0 go with Expect::fails, while count=1 faults and dropped requests go with
// Expect::either. The two bitmap cells also carry a text in their last field, "The change bitmap
// of volume", beside the Expect::fails outcome.
const std::vector<Cell> peer_cells = {
    // VRM
    {"token-expired-at-snapshot", Kind::backup, Expect::succeeds,
     {rule(R"("action": "expire_token", "method": "POST", "path": ")" + SNAP + "\"")}},
    {"token-expired-at-bitmap", Kind::backup, Expect::succeeds,
     {rule(R"("action": "expire_token", "method": "POST", "path": ")" + CBT + "\"")}},
    {"snapshot-task-fails", Kind::backup, Expect::fails,
     {rule(R"("action": "task", "method": "POST", "path": ")" + SNAP +
           R"(", "states": ["running", "FAILED"], "reason": "injected")")}},
    {"snapshot-delete-task-fails-once", Kind::backup, Expect::either,
     {rule(R"("action": "task", "method": "DELETE", "path": ")" + SNAP_ONE +
           R"(", "states": ["running", "FAILED"])")}},
    {"resource-fails", Kind::backup, Expect::fails,
     {rule(R"("action": "resource", "method": "POST", "path": ")" + RES +
           R"(", "states": ["creating", "failed"], "count": 0)")}},
    {"snapshot-request-dropped", Kind::backup, Expect::either,
     {rule(R"("action": "drop", "method": "POST", "path": ")" + SNAP + "\"")}},
    {"bitmap-request-dropped", Kind::backup, Expect::either,
     {rule(R"("action": "drop", "method": "POST", "path": ")" + CBT + "\"")}},
    {"resource-request-dropped", Kind::backup, Expect::either,
     {rule(R"("action": "drop", "method": "POST", "path": ")" + RES + "\"")}},
    {"snapshot-delete-dropped", Kind::backup, Expect::either,
     {rule(R"("action": "drop", "method": "DELETE", "path": ")" + SNAP_ONE + "\"")}},
    {"slow-bitmap-reply", Kind::backup, Expect::succeeds,
     {rule(R"("action": "delay", "method": "POST", "path": ")" + CBT + R"(", "delay_ms": 2000)")}},
    // A bitmap that leaves blocks out must fail the disk, never commit a short set: one byte
    // for a 1 GiB disk's 512 blocks, and a count that disagrees with the bits set.
    {"bitmap-short", Kind::backup, Expect::fails,
     {rule(R"("action": "modify", "method": "POST", "path": ")" + CBT +
           R"(", "set": {"bitMap": "03"}, "count": 0)")},
     {}, {}, Act::none, "", false, false, {}, "The change bitmap of volume"},
    {"bitmap-miscounted", Kind::backup, Expect::fails,
     {rule(R"("action": "modify", "method": "POST", "path": ")" + CBT +
           R"(", "set": {"bit1Num": 100000}, "count": 0)")},
     {}, {}, Act::none, "", false, false, {}, "The change bitmap of volume"},
    // CNA, while the disk is read
    {"cna-read-dropped", Kind::backup, Expect::either, {}, {"op=read,kind=close,count=1"}},
    {"cna-read-short", Kind::backup, Expect::either, {}, {"op=read,kind=short,count=1"}},
    {"cna-read-oversized", Kind::backup, Expect::either, {}, {"op=read,kind=oversized,count=1"}},
    {"cna-read-no-data", Kind::backup, Expect::either, {}, {"op=read,kind=no_data,count=1"}},
    {"cna-read-bad-magic", Kind::backup, Expect::either, {}, {"op=read,kind=bad_magic,count=1"}},
    {"cna-read-refused", Kind::backup, Expect::fails, {}, {"op=read,kind=result,value=8,count=0"}},
    {"cna-open-refused-once", Kind::backup, Expect::either, {}, {"op=open,kind=result,value=8,count=1"}},
    {"cna-read-stalls", Kind::backup, Expect::fails, {}, {"op=read,kind=stall,count=0"}},
    // A restore
    {"restore-create-vm-task-fails", Kind::restore, Expect::fails,
     {rule(R"("action": "task", "method": "POST", "path": "/sites/J0BS0001/vms$",
             "states": ["running", "FAILED"])")}},
    {"restore-token-expired-at-create", Kind::restore, Expect::succeeds,
     {rule(R"("action": "expire_token", "method": "POST", "path": "/sites/J0BS0001/vms$")")}},
    {"restore-resource-fails", Kind::restore, Expect::fails,
     {rule(R"("action": "resource", "method": "POST", "path": ")" + RES +
           R"(", "states": ["creating", "failed"], "count": 0)")}},
    {"restore-cna-write-dropped", Kind::restore, Expect::either, {}, {"op=write,kind=close,count=1"}},
    {"restore-cna-write-refused", Kind::restore, Expect::fails, {}, {"op=write,kind=result,value=8,count=0"}},
    {"restore-cna-write-stalls", Kind::restore, Expect::fails, {}, {"op=write,kind=stall,count=0"}},
};

// Fixture that shares its whole matrix setup with the other fault suites through
// Fault_Matrix_Test; only the cell table differs.
class Peer_Faults_Test : public Fault_Matrix_Test {
protected:
  // Runs once before the suite's tests, handing start_matrix this file's table so the matrix is
  // set up with its cells before run_table goes through them.
  static void SetUpTestSuite() { start_matrix({&peer_cells}); }
};

// One test drives the whole table, so a failing cell is reported inside this test rather than as a
// test of its own.
TEST_F(Peer_Faults_Test, every_cell_fails_or_succeeds_cleanly)
{
  // Hands every peer cell to run_table, which applies each cell's faults and checks the run
  // against the cell's Expect value.
  run_table(peer_cells);
}

} // namespace
} // namespace faults_test
