// Snapshot requests and the change-block query against the simulator, whose snapshots copy the
// volumes' real content: create, query, delete (with VRM's not-found and forbidden answers),
// revert, and a bitmap that must mark exactly the blocks the test wrote between two snapshots.
#include "tests/vrm/vrm_fixture.h"

#include "testbed/fixtures/log_capture.h"

#include <cstdio>
#include <set>

namespace vrm_test {
namespace {

using fusioncompute::Vrm;
using Result = Vrm::DELETE_SNAP_RESULT;

// Bytes covered by one bitmap bit: 2 << 20 is 2 MiB, so block n starts at byte n * 2097152.
constexpr unsigned long long BLOCK = 2ull << 20;     // bytes per bitmap bit
constexpr unsigned long long VOLUME = 1ull << 30;    // vol1 is 1 GiB
// 1 GiB divided by 2 MiB gives 512 blocks, so a bitmap of the whole volume is 512 / 8 = 64 bytes,
// which is 128 hex characters.
constexpr unsigned long long BLOCKS = VOLUME / BLOCK;

// Fixture helpers that take a snapshot, check the simulator's own state for one, and rewrite disk
// bytes so that two snapshots differ in known places.
class Snapshot_Test : public Vrm_Test {
protected:
  // A snapshot of vm1, waited for and loaded.
  static fusioncompute::VM_Snapshot take(Vrm& vrm, const char* name = "test-snap")
  {
    fusioncompute::Create_Snapshot_Task task;
    task.name = name;
    task.type = "CBTbackup";
    fusioncompute::VM_Snapshot snap;
    // These are EXPECT rather than ASSERT because ASSERT cannot return from a function that
    // returns a value, so a failed step still yields a snapshot, possibly left default, for the
    // caller's checks to catch.
    EXPECT_TRUE(vrm.create_snapshot(VM_URI, task));
    EXPECT_TRUE(vrm.wait_task(task, Vrm::Cancel_Callback(), 60));
    // create_snapshot filled task.snapshot_uri, and that is what is loaded here once the task has
    // ended.
    EXPECT_TRUE(vrm.query_snapshot(task.snapshot_uri, snap));
    return snap;
  }

  // Looks in the simulator's state rather than asking VRM, so the answer does not depend on the
  // client's query or its logging.
  static bool snapshot_exists(const std::string& uri)
  {
    // The state is read once per call, so a snapshot removed after this read is not seen.
    const json_spirit::Value now = state();
    for (const json_spirit::Value& s : at(now, "snapshots").get_array())
      if (str(s, "uri") == uri)
        return true;
    return false;
  }

  // Overwrites `length` bytes at `offset` of vol1 with the complement of what they hold, so the
  // write changes every byte whatever earlier tests left there.
  static void change_bytes(unsigned long long offset, unsigned long long length)
  {
    // read_disk answers in hex, two characters per byte, hence the size check of 2 * length; a
    // fatal ASSERT here returns from this helper only, and the calling test goes on.
    const std::string old = read_disk("vol1", offset, length);
    ASSERT_EQ(old.size(), 2 * length);
    std::string hex;
    for (size_t i = 0; i < old.size(); i += 2) {
      // Each pair of hex digits is parsed and XORed with 0xff: "3a" becomes 0xc5 and is written
      // back as "c5", so every byte differs from what it held.
      const unsigned v = 0xffu ^ static_cast<unsigned>(std::stoul(old.substr(i, 2), nullptr, 16));
      char two[3];
      // Three chars hold two hex digits plus the terminator that snprintf writes.
      std::snprintf(two, sizeof two, "%02x", v);
      hex += two;
    }
    // The write goes to the same offset and length, so the bytes read are the only ones changed.
    write_disk("vol1", offset, hex);
  }

  // The bitmap VRM documents for a block range: bit i of the range is bit i % 8 (least
  // significant first) of byte i / 8, in lower-case hex.
  static std::string expected_bitmap(const std::set<unsigned long long>& changed, unsigned long long start,
                                     unsigned long long count)
  {
    // One byte per 8 blocks, rounded up: a count of 8 gives 1 byte, 512 gives 64, and 9 would give
    // 2.
    std::vector<unsigned char> bytes((count + 7) / 8, 0);
    // Blocks outside [start, start + count) are skipped, so one changed set serves both full and
    // partial ranges; over the full range, block 511 sets bit 7 of byte 63, so the string ends in
    // "80".
    for (unsigned long long b : changed)
      if (b >= start && b < start + count)
        bytes[(b - start) / 8] |= static_cast<unsigned char>(1u << ((b - start) % 8));
    std::string hex;
    for (unsigned char c : bytes) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    return hex;
  }
};

// Follows one snapshot through its whole life and checks the exact JSON that the create request
// and both delete requests carry.
TEST_F(Snapshot_Test, create_query_and_delete_send_what_vrm_expects)
{
  auto vrm = session();
  fusioncompute::Create_Snapshot_Task task;
  task.name = "vm1-varnel-20240131_235959-CBTbackup";
  task.type = "CBTbackup";
  task.description = "nightly";
  task.consistent = true;
  // Before any wait, the call must hand back both the snapshot URI under the VM's /snapshots/ and
  // a task URI.
  ASSERT_TRUE(vrm->create_snapshot(VM_URI, task));
  // rfind(prefix, 0) returns 0 only when the URI starts with the prefix.
  EXPECT_EQ(task.snapshot_uri.rfind(std::string(VM_URI) + "/snapshots/", 0), 0u);
  EXPECT_NE(task.uri.find("/tasks/"), std::string::npos);
  // requests filters the simulator's log by method and path pattern; the $ keeps longer paths,
  // such as the VM's snapshot actions, out of the match.
  const std::vector<json_spirit::Value> posts = requests("POST", "/vms/i-00000001/snapshots$");
  ASSERT_EQ(posts.size(), 1u);
  // The body must match exactly: consistent is sent as isConsistent, and needMemoryShot goes as
  // false although the task set nothing for it.
  EXPECT_EQ(at(posts[0], "body"), parse(R"({"name": "vm1-varnel-20240131_235959-CBTbackup", "type": "CBTbackup",
      "description": "nightly", "needMemoryShot": false, "isConsistent": true})"));
  ASSERT_TRUE(vrm->wait_task(task, Vrm::Cancel_Callback(), 60));

  fusioncompute::VM_Snapshot snap;
  ASSERT_TRUE(vrm->query_snapshot(task.snapshot_uri, snap));
  EXPECT_EQ(snap.uri, task.snapshot_uri);
  EXPECT_EQ(snap.name, task.name);
  EXPECT_EQ(snap.status, "ready");
  ASSERT_EQ(snap.vol_snapshots.size(), 1u);
  // find looks up the volume snapshot by the volume's URI; an empty var means vol1 was not in the
  // snapshot.
  const fusioncompute::Vol_Snapshot_var vol = snap.find(VOL_URI);
  ASSERT_TRUE(vol);
  EXPECT_FALSE(vol->uuid.empty());
  // The bitmap queries need uuid and chg_id, so both must come back filled.
  EXPECT_FALSE(vol->chg_id.empty());

  // Clearing the log here makes the two DELETEs counted below the only ones in it.
  ASSERT_TRUE(sim().clear_log());
  // The constructor argument is the speed sent as "Speed"; 250 goes unchanged, as the first DELETE
  // body shows.
  fusioncompute::Delete_Snapshot_Task del(250);
  EXPECT_EQ(vrm->delete_snapshot(snap.uri, del), Result::SUCCESS);
  EXPECT_FALSE(del.uri.empty());
  EXPECT_TRUE(vrm->wait_task(del, Vrm::Cancel_Callback(), 60));
  EXPECT_FALSE(snapshot_exists(snap.uri));

  // Gone now: not found, said in one line that is no failure, and the record's speed floor goes
  // with the request.
  testbed::Log_Capture cap;
  // Built with 0, which reaches VRM as 10 in the second DELETE body.
  fusioncompute::Delete_Snapshot_Task again(0);
  // A uri set beforehand must come through a not-found answer untouched, because no new task is
  // started.
  again.uri = "kept";
  EXPECT_EQ(vrm->delete_snapshot(snap.uri, again), Result::NOT_FOUND);
  EXPECT_EQ(again.uri, "kept");
  EXPECT_TRUE(cap.contains(LM_INFO, "The snapshot " + snap.uri + " is gone already.\n"));
  // ACE priorities rise with severity, so every line must be below warning: a vanished snapshot is
  // logged at info only.
  for (const testbed::Log_Line& l : cap.lines())
    EXPECT_LT(l.priority, LM_WARNING) << l.text;
  const std::vector<json_spirit::Value> deletes = requests("DELETE", "/snapshots/");
  // Exactly two: the successful delete and the not-found one; the query that follows is a GET and
  // is not counted.
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(at(deletes[0], "body"), parse(R"({"Speed": 250})"));
  EXPECT_EQ(at(deletes[1], "body"), parse(R"({"Speed": 10})"));

  // Querying the deleted snapshot fails and is logged as an error, unlike the delete that found it
  // gone.
  EXPECT_FALSE(vrm->query_snapshot(snap.uri, snap));
  EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to query FusionCompute snapshot by uri '" + snap.uri + "'.\n"));
}

// Maps each way a DELETE can end to the caller's answer: forbidden while a backup resource holds
// the snapshot, retry for other failures, and success when only the task URI is missing.
TEST_F(Snapshot_Test, deletion_answers)
{
  auto vrm = session();
  const fusioncompute::VM_Snapshot snap = take(*vrm);

  // A live backup resource on the snapshot makes VRM forbid its deletion.
  fusioncompute::Create_Resource_Task res;
  res.type = "CBTBackup";
  res.trans_ip = "127.0.0.1";
  res.delay = 600;
  res.end_snap_urn = snap.urn;
  // create_resource answers 0 on success; end_snap_urn ties the resource to this snapshot, which
  // is what makes the DELETE below forbidden.
  ASSERT_EQ(vrm->create_resource(VOL_URI, res), 0);
  fusioncompute::Delete_Snapshot_Task del(500);
  EXPECT_EQ(vrm->delete_snapshot(snap.uri, del), Result::DELETE_FORBIDDEN);
  fusioncompute::Vrm_Task release;
  // The resource is released by its id, taken as the last segment of res.uri, under the volume's
  // backupresources path, and the release is waited for so the rows below do not meet the
  // forbidden answer.
  ASSERT_TRUE(vrm->delete_resource(std::string(VOL_URI) + "/backupresources/" +
                                       res.uri.substr(res.uri.rfind('/') + 1),
                                   release));
  ASSERT_TRUE(vrm->wait_task(release, Vrm::Cancel_Callback(), 60));

  struct Row {
    const char* what;
    const char* fault;
    Result result;
  };
  // Every failure row gives RETRY; a DELETE that VRM accepted without a task URI counts as SUCCESS
  // and only logs a warning.
  const Row rows[] = {
      {"other code", R"({"action": "error", "method": "DELETE", "path": "/snapshots/", "error_code": "10000001"})",
       Result::RETRY},
      {"code 0", R"({"action": "error", "method": "DELETE", "path": "/snapshots/", "error_code": "0"})", Result::RETRY},
      {"no error body", R"({"action": "raw", "method": "DELETE", "path": "/snapshots/", "body_text": "oops"})",
       Result::RETRY},
      // The HTTP client sends a request once more when a kept-alive connection closes without an
      // answer, so both sendings are dropped.
      {"dropped", R"({"action": "drop", "method": "DELETE", "path": "/snapshots/", "count": 2})", Result::RETRY},
      {"accepted without task", R"({"action": "modify", "method": "DELETE", "path": "/snapshots/",
                                    "remove_keys": ["taskUri"]})",
       Result::SUCCESS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fault(row.fault);
    testbed::Log_Capture cap;
    fusioncompute::Delete_Snapshot_Task task(100);
    task.uri = "kept";
    EXPECT_EQ(vrm->delete_snapshot(snap.uri, task), row.result);
    // task.uri keeps its earlier value in every row, including the success without a task URI.
    EXPECT_EQ(task.uri, "kept");
    if (row.result == Result::SUCCESS) {
      EXPECT_TRUE(cap.contains(LM_WARNING, "Failed to parse the result of deleting snapshot: "));
    }
  }

  ASSERT_TRUE(sim().clear_log());
  fusioncompute::Delete_Snapshot_Task none(100);
  // An empty URI gives RETRY without any request reaching the simulator, as the empty log shows.
  EXPECT_EQ(vrm->delete_snapshot("", none), Result::RETRY);
  EXPECT_TRUE(log().empty());
}

// A snapshot that is gone is no error to whoever expected it gone; every other failure to look
// stays a failure (the caller keeps what it looked at).
TEST_F(Snapshot_Test, a_look_tells_a_gone_snapshot_from_a_failed_look)
{
  using Look = Vrm::Snapshot_Look;
  auto vrm = session();
  const fusioncompute::VM_Snapshot live = take(*vrm, "look-live");
  const fusioncompute::VM_Snapshot gone = take(*vrm, "look-gone");
  fusioncompute::Delete_Snapshot_Task del(500);
  ASSERT_EQ(vrm->delete_snapshot(gone.uri, del), Result::SUCCESS);
  ASSERT_TRUE(vrm->wait_task(del, Vrm::Cancel_Callback(), 60));
  // Each row gives a URI, an optional fault and the expected Look; why is a fragment that the
  // failure reason must contain.
  struct Row {
    const char* what;
    std::string uri;
    const char* fault;  // empty: none
    Look look;
    const char* why;    // in the reason of a failed look
  };
  // A look is NOT_FOUND on an HTTP 404, with or without an error body, or on the not-found code
  // under any status; other refusals, dropped requests and bodies missing volsnapshots are FAILED.
  const Row rows[] = {
      {"live", live.uri, "", Look::FOUND, ""},
      {"deleted: 404 and the snapshot-not-found code", gone.uri, "", Look::NOT_FOUND, ""},
      {"404 without an error body", live.uri,
       R"({"action": "raw", "method": "GET", "path": "/snapshots/", "http_status": 404, "body_text": "gone"})",
       Look::NOT_FOUND, ""},
      {"the snapshot-not-found code with another status", live.uri,
       R"({"action": "error", "method": "GET", "path": "/snapshots/", "http_status": 400, "error_code": "10300109"})",
       Look::NOT_FOUND, ""},
      {"another refusal", live.uri,
       R"({"action": "error", "method": "GET", "path": "/snapshots/", "http_status": 500, "error_code": "10300999", "error_des": "busy"})",
       Look::FAILED, "10300999: busy"},
      {"no answer", live.uri, R"({"action": "drop", "method": "GET", "path": "/snapshots/", "count": 2})",
       Look::FAILED, "no answer"},
      {"an answer that does not read", live.uri,
       R"({"action": "modify", "method": "GET", "path": "/snapshots/", "remove_keys": ["volsnapshots"]})",
       Look::FAILED, "does not read"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // An empty fault string means no injection in that row.
    if (*row.fault != '\0')
      fault(row.fault);
    testbed::Log_Capture cap;
    fusioncompute::VM_Snapshot snap;
    std::string why;
    EXPECT_EQ(vrm->look_snapshot(row.uri, snap, &why), row.look);
    // Faults are cleared after each look so that one not used up cannot reach the next row's
    // request.
    sim().control("DELETE", "faults");
    if (row.look == Look::FOUND)
      EXPECT_EQ(snap.name, "look-live");
    if (row.look == Look::FAILED)
      EXPECT_NE(why.find(row.why), std::string::npos) << why;
    // A not-found look must log nothing at error level or above.
    if (row.look == Look::NOT_FOUND)
      for (const testbed::Log_Line& l : cap.lines())
        EXPECT_LT(l.priority, LM_ERROR) << l.text;
  }
}

// When VRM makes a snapshot but its answer lacks a task URI, the client reports failure and
// deletes that snapshot; a refused create sends no delete.
TEST_F(Snapshot_Test, snapshot_made_without_task_is_deleted_again)
{
  auto vrm = session();
  fault(R"({"action": "modify", "method": "POST", "path": "/snapshots$", "remove_keys": ["taskUri"]})");
  testbed::Log_Capture cap;
  fusioncompute::Create_Snapshot_Task task;
  task.name = "orphan";
  task.type = "CBTbackup";
  // The call fails although snapshot_uri was filled from the answer, and that URI is the target of
  // the one DELETE.
  EXPECT_FALSE(vrm->create_snapshot(VM_URI, task));
  EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to parse the result of creating snapshot: "));
  ASSERT_FALSE(task.snapshot_uri.empty());
  EXPECT_TRUE(task.uri.empty());
  const std::vector<json_spirit::Value> deletes = requests("DELETE", "/snapshots/");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(str(deletes[0], "path"), task.snapshot_uri);
  EXPECT_FALSE(snapshot_exists(task.snapshot_uri));

  // A refused creation leaves nothing behind to delete.
  ASSERT_TRUE(sim().clear_log());
  // A refusal returns no snapshot URI, so the only trace is the logged code and description
  // checked below.
  fault(R"({"action": "error", "method": "POST", "path": "/snapshots$", "error_code": "10300001", "error_des": "busy"})");
  fusioncompute::Create_Snapshot_Task refused;
  EXPECT_FALSE(vrm->create_snapshot(VM_URI, refused));
  EXPECT_TRUE(cap.contains(LM_ERROR, std::string("Failed to create snapshot of FusionCompute VM[") + VM_URI +
                                         "], error_code: 10300001, error_des: busy.\n"));
  EXPECT_TRUE(requests("DELETE", "/snapshots/").empty());
}

TEST_F(Snapshot_Test, revert_brings_back_the_snapshot_content)
{
  auto vrm = session();
  // Read before the snapshot so the check after the revert does not depend on what earlier tests
  // wrote.
  const std::string before = read_disk("vol1", 0, 64);
  const fusioncompute::VM_Snapshot snap = take(*vrm);
  change_bytes(0, 64);
  // Without a real change here, the revert check below would pass whether or not the revert
  // worked.
  ASSERT_NE(read_disk("vol1", 0, 64), before);

  ASSERT_TRUE(sim().clear_log());
  fusioncompute::Restore_By_Snapshot_Task task;
  ASSERT_TRUE(vrm->restore_by_snapshot(snap.uri, task));
  // A revert is a POST with an empty JSON body to the snapshot's own /action/resumevm path.
  const std::vector<json_spirit::Value> posts = requests("POST", "/action/resumevm$");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(str(posts[0], "path"), snap.uri + "/action/resumevm");
  EXPECT_EQ(at(posts[0], "body"), parse("{}"));
  ASSERT_TRUE(vrm->wait_task(task, Vrm::Cancel_Callback(), 60));
  EXPECT_EQ(read_disk("vol1", 0, 64), before);

  testbed::Log_Capture cap;
  // A URI under the VM that names no snapshot: the restore fails, and VRM's error code appears in
  // the log.
  const std::string missing = std::string(VM_URI) + "/snapshots/snap-none";
  EXPECT_FALSE(vrm->restore_by_snapshot(missing, task));
  EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to restore VM from snapshot[" + missing + "], error_code: 10300109"));
}

// Writes to five known blocks between two snapshots, then checks the bitmap, the returned count
// and the exact getcbt body for full, partial and count-only queries.
TEST_F(Snapshot_Test, change_bitmap_marks_the_blocks_written_between_two_snapshots)
{
  auto vrm = session();
  const fusioncompute::VM_Snapshot first = take(*vrm, "first");
  // One byte in block 0, a few in block 2, four bytes across the border of blocks 9 and 10, and
  // the last byte of the volume.
  change_bytes(0, 1);
  // Block 5 starts at 5 * BLOCK, and 3 bytes from offset 7 stay inside it.
  change_bytes(5 * BLOCK + 7, 3);
  // Starts 2 bytes before block 10, so two bytes land at the end of block 9 and two at the start
  // of block 10.
  change_bytes(10 * BLOCK - 2, 4);
  // The volume's last byte lies in block BLOCKS - 1, which is 511.
  change_bytes(VOLUME - 1, 1);
  // Five blocks, so the full query must return 5.
  const std::set<unsigned long long> changed = {0, 5, 9, 10, BLOCKS - 1};
  const fusioncompute::VM_Snapshot second = take(*vrm, "second");
  const fusioncompute::Vol_Snapshot_var a = first.find(VOL_URI);
  const fusioncompute::Vol_Snapshot_var b = second.find(VOL_URI);
  ASSERT_TRUE(a && b);

  ASSERT_TRUE(sim().clear_log());
  std::string bitmap;
  // Asks for the changes since the first snapshot's chg_id, read at the second snapshot's uuid;
  // the return value is the number of set bits.
  EXPECT_EQ(vrm->query_differential_bitmap(VOL_URI, b->uuid, b->vol_cbt_create_time, a->chg_id, 0, BLOCKS, &bitmap),
            static_cast<int>(changed.size()));
  EXPECT_EQ(bitmap, expected_bitmap(changed, 0, BLOCKS));
  const std::vector<json_spirit::Value> posts = requests("POST", "/volumes/vol1/getcbt$");
  ASSERT_EQ(posts.size(), 1u);
  // The exact body: DiffBitmapAndBit1Num asks for both the bitmap and its count, and blockNum is
  // sent as the int 512.
  json_spirit::Object body;
  body["type"] = "DiffBitmapAndBit1Num";
  body["snapUuid"] = b->uuid;
  body["volCBTCreateTime"] = b->vol_cbt_create_time;
  body["startBlock"] = 0;
  body["blockNum"] = static_cast<int>(BLOCKS);
  body["chgID"] = a->chg_id;
  EXPECT_EQ(at(posts[0], "body"), json_spirit::Value(body));

  // A part of the volume; the count alone.
  EXPECT_EQ(vrm->query_differential_bitmap(VOL_URI, b->uuid, "", a->chg_id, 8, 8, &bitmap), 2);
  EXPECT_EQ(bitmap, expected_bitmap(changed, 8, 8));
  // A null bitmap pointer switches the type to DiffBitmapBit1Num, which asks for the count alone,
  // as the third body shows.
  EXPECT_EQ(vrm->query_differential_bitmap(VOL_URI, b->uuid, "", a->chg_id, 0, BLOCKS, nullptr),
            static_cast<int>(changed.size()));
  const std::vector<json_spirit::Value> later = requests("POST", "/volumes/vol1/getcbt$");
  ASSERT_EQ(later.size(), 3u);
  // An empty create time is still sent, as an empty string.
  EXPECT_EQ(str(at(later[1], "body"), "volCBTCreateTime"), "");
  EXPECT_EQ(str(at(later[2], "body"), "type"), "DiffBitmapBit1Num");

  // Nothing written since the second snapshot.
  const fusioncompute::VM_Snapshot third = take(*vrm, "third");
  // With no writes since the second snapshot, the count is 0 and the bitmap is 128 zero
  // characters.
  EXPECT_EQ(vrm->query_differential_bitmap(VOL_URI, third.find(VOL_URI)->uuid, "", b->chg_id, 0, BLOCKS, &bitmap), 0);
  EXPECT_EQ(bitmap, expected_bitmap({}, 0, BLOCKS));

  // Without a change id: the blocks of the snapshot that hold data, and no "chgID" key sent.
  ASSERT_TRUE(sim().clear_log());
  // Only a lower bound is checked, because this count covers every block of the snapshot that
  // holds data, not just those written above; at(0) throws if no getcbt request was logged.
  EXPECT_GE(vrm->query_differential_bitmap(VOL_URI, b->uuid, "", "", 0, BLOCKS, &bitmap), 4);
  EXPECT_EQ(at(requests("POST", "/getcbt$").at(0), "body").get_obj().count("chgID"), 0u);
}

// Every failure of the bitmap query returns -1: an unknown uuid, a raw 500, an answer without
// bitMap, a negative bit1Num, and an empty volume URI or uuid.
TEST_F(Snapshot_Test, change_bitmap_failures)
{
  auto vrm = session();
  const fusioncompute::VM_Snapshot snap = take(*vrm);
  const std::string uuid = snap.find(VOL_URI)->uuid;
  std::string bitmap;
  testbed::Log_Capture cap;

  // The logged line lists the request's parameters, with create_time empty as passed.
  EXPECT_EQ(vrm->query_differential_bitmap(VOL_URI, "no-such-uuid", "", "", 0, 8, &bitmap), -1);
  EXPECT_TRUE(cap.contains(LM_ERROR, std::string("Failed to query bitmap of snapshot. vol_uri: ") + VOL_URI +
                                         ", type: DiffBitmapAndBit1Num, snap_uuid: no-such-uuid, create_time: , "
                                         "start_blk: 0, blk_num: 8, error_code: 10300109, error_des: "));

  fault(R"({"action": "raw", "method": "POST", "path": "/getcbt$", "http_status": 500, "body_text": "oops"})");
  EXPECT_EQ(vrm->query_differential_bitmap(VOL_URI, uuid, "", "", 0, 8, &bitmap), -1);

  fault(R"({"action": "modify", "method": "POST", "path": "/getcbt$", "remove_keys": ["bitMap"]})");
  EXPECT_EQ(vrm->query_differential_bitmap(VOL_URI, uuid, "", "", 0, 8, &bitmap), -1);
  EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to parse the result of query bitmap: "));

  // A negative count is refused even when no bitmap is wanted.
  fault(R"({"action": "modify", "method": "POST", "path": "/getcbt$", "set": {"bit1Num": -3}})");
  EXPECT_EQ(vrm->query_differential_bitmap(VOL_URI, uuid, "", "", 0, 8, nullptr), -1);

  ASSERT_TRUE(sim().clear_log());
  // Empty arguments are caught before any request: both calls log at emergency level and the
  // simulator's log stays empty.
  EXPECT_EQ(vrm->query_differential_bitmap("", uuid, "", "", 0, 8, &bitmap), -1);
  EXPECT_TRUE(cap.contains(LM_EMERGENCY, "vol_uri is empty:"));
  EXPECT_EQ(vrm->query_differential_bitmap(VOL_URI, "", "", "", 0, 8, &bitmap), -1);
  EXPECT_TRUE(cap.contains(LM_EMERGENCY, "snap_uuid is empty:"));
  EXPECT_TRUE(log().empty());
}

} // namespace
} // namespace vrm_test
