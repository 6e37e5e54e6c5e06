// VRM snapshot requests and the change-block query. Each sends one request and stores what the
// answer names; waiting for the task it starts is the caller's business (wait_task).
#include "backup/fusioncompute/agent/common/vrm.h"

#include "backup/fusioncompute/agent/common/restful_error.h"
#include "backup/fusioncompute/agent/common/vrm_bitmap_reply.h"
#include "backup/json_spirit/json_extract.h"
#include "backup/qorv/check_macros.h"

#include <ace/Log_Msg.h>

#include <climits>
#include <exception>

namespace fusioncompute {

namespace {

constexpr int HTTP_STATUS_NOT_FOUND = 404;

} // namespace

// Returns what load_bitmap_reply returns: the set-bit count (0..INT_MAX) and, when bitmap is
// given, its hex text; otherwise -1.
int Vrm::query_differential_bitmap(const std::string& vol_uri, const std::string& snap_uuid,
                                   const std::string& create_time, const std::string& chg_id,
                                   uint64_t start_blk, uint64_t blk_num, std::string* bitmap)
{
  QORV_CHECK_EMPTY(vol_uri, -1);
  QORV_CHECK_EMPTY(snap_uuid, -1);

  // The bitmap itself is requested only when the caller has somewhere to store it. Otherwise VRM
  // is asked for the count alone.
  const char* const type = bitmap != nullptr ? "DiffBitmapAndBit1Num" : "DiffBitmapBit1Num";
  json_spirit::Object body;
  body["type"] = type;
  body["snapUuid"] = snap_uuid;
  body["volCBTCreateTime"] = create_time;
  // The block range is sent as unsigned long long values in the JSON body.
  body["startBlock"] = static_cast<unsigned long long>(start_blk);
  body["blockNum"] = static_cast<unsigned long long>(blk_num);
  // "chgID" is sent only when set.
  if (!chg_id.empty())
    body["chgID"] = chg_id;

  json_spirit::Value reply;
  if (!post((vol_uri + "/getcbt").c_str(), json_spirit::Value(std::move(body)), reply)) {
    RESTful_Error err;
    if (err << reply)
      ACE_ERROR((LM_ERROR,
                 "Failed to query bitmap of snapshot. vol_uri: %s, type: %s, snap_uuid: %s, "
                 "create_time: %s, start_blk: %Q, blk_num: %Q, error_code: %s, error_des: %s.\n",
                 vol_uri.c_str(), type, snap_uuid.c_str(), create_time.c_str(),
                 static_cast<ACE_UINT64>(start_blk), static_cast<ACE_UINT64>(blk_num),
                 err.code.c_str(), err.des.c_str()));
    return -1;
  }

  return load_bitmap_reply(reply, bitmap);
}

bool Vrm::create_snapshot(const std::string& vm_uri, Create_Snapshot_Task& task)
{
  QORV_CHECK_EMPTY(vm_uri, false);

  json_spirit::Object body;
  body["name"] = task.name;
  body["type"] = task.type;
  body["description"] = task.description;
  body["needMemoryShot"] = task.memory_shot;
  body["isConsistent"] = task.consistent;

  json_spirit::Value reply;
  if (!post((vm_uri + "/snapshots").c_str(), json_spirit::Value(std::move(body)), reply)) {
    RESTful_Error err;
    if (err << reply)
      ACE_ERROR((LM_ERROR,
                 "Failed to create snapshot of FusionCompute VM[%s], error_code: %s, error_des: "
                 "%s.\n",
                 vm_uri.c_str(), err.code.c_str(), err.des.c_str()));
    return false;
  }

  // have_uri records whether the snapshot URI was read. Cleanup then runs only for a snapshot VRM
  // actually named.
  bool have_uri = false;
  try {
    const json_spirit::Object& obj = reply.get_obj();
    task.snapshot_uri = json_spirit::object_get_str_or_throw(obj, "uri");
    have_uri = true;
    // A missing "taskUri" after a good "uri" leaves an existing snapshot the caller cannot wait
    // for, which is handled below.
    task.uri = json_spirit::object_get_str_or_throw(obj, "taskUri");
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse the result of creating snapshot: %s\n", e.what()));
    if (have_uri && !task.snapshot_uri.empty()) {
      // VRM made the snapshot but gave no task to wait for: the caller cannot use it and would
      // never remove it, so it goes now.
      Delete_Snapshot_Task del(Delete_Snapshot_Task::MAX_SPEED);
      // Deletes at MAX_SPEED. A NOT_FOUND result counts as done, because the snapshot is gone
      // either way.
      const DELETE_SNAP_RESULT r = delete_snapshot(task.snapshot_uri, del);
      ACE_ERROR((LM_WARNING, "Deleting the snapshot '%s' that was made without a task: %s.\n",
                 task.snapshot_uri.c_str(),
                 r == DELETE_SNAP_RESULT::SUCCESS || r == DELETE_SNAP_RESULT::NOT_FOUND
                     ? "requested"
                     : "failed"));
    }
    return false;
  }
  return true;
}

bool Vrm::query_snapshot(const std::string& snapshot_uri, VM_Snapshot& vm_snap)
{
  QORV_CHECK_EMPTY(snapshot_uri, false);
  json_spirit::Value reply;
  if (!get(snapshot_uri.c_str(), reply, false)) {
    ACE_ERROR((LM_ERROR, "Failed to query FusionCompute snapshot by uri '%s'.\n",
               snapshot_uri.c_str()));
    return false;
  }
  return vm_snap.load(reply);
}

// Three outcomes: FOUND with vm_snap loaded, NOT_FOUND, or FAILED with a reason in why when why is
// given.
Vrm::Snapshot_Look Vrm::look_snapshot(const std::string& snapshot_uri, VM_Snapshot& vm_snap,
                                      std::string* why)
{
  const auto failed = [why](const std::string& text) {
    if (why != nullptr)
      *why = text;
    return Snapshot_Look::FAILED;
  };
  if (snapshot_uri.empty())
    return failed("the snapshot has no address");
  json_spirit::Value reply;
  int status = 0;
  if (!get(snapshot_uri.c_str(), reply, false, &status)) {
    // VRM's error body is read only when one came: a refusal without one is no "not found".
    RESTful_Error err;
    // HTTP 404, or a readable VRM error whose code is VRM_ERR_SNAP_NOT_FOUND, means the snapshot
    // is gone. Any other refusal is FAILED.
    if (status == HTTP_STATUS_NOT_FOUND ||
        (reply.type() == json_spirit::obj_type && (err << reply) &&
         err.parse_code() == VRM_ERR_SNAP_NOT_FOUND))
      return Snapshot_Look::NOT_FOUND;
    return failed(refusal_text(status, reply));
  }
  // A reply that VM_Snapshot::load cannot read is a failure, not a missing snapshot.
  if (!vm_snap.load(reply))
    return failed("VRM's answer does not read");
  return Snapshot_Look::FOUND;
}

Vrm::DELETE_SNAP_RESULT Vrm::delete_snapshot(const std::string& snapshot_uri,
                                             Delete_Snapshot_Task& task)
{
  // An empty URI returns RETRY, not a distinct error result.
  QORV_CHECK_EMPTY(snapshot_uri, DELETE_SNAP_RESULT::RETRY);

  json_spirit::Object body;
  // speed is already within 10..500, because Delete_Snapshot_Task's constructor clamps it.
  body["Speed"] = static_cast<int>(task.speed);
  const json_spirit::Value params(std::move(body));
  json_spirit::Value reply;
  int status = 0;
  if (!del(snapshot_uri.c_str(), &params, &reply, &status)) {
    // A snapshot that is gone is what the deletion was for: no failure to report.
    const auto gone = [&] {
      ACE_DEBUG((LM_INFO, "The snapshot %s is gone already.\n", snapshot_uri.c_str()));
      return DELETE_SNAP_RESULT::NOT_FOUND;
    };
    if (status == HTTP_STATUS_NOT_FOUND)
      return gone();
    RESTful_Error err;
    // With no readable VRM error in the reply, the caller is told to try again.
    if (!(err << reply))
      return DELETE_SNAP_RESULT::RETRY;
    const int code = err.parse_code();
    if (code == VRM_ERR_SNAP_NOT_FOUND)
      return gone();
    ACE_ERROR((LM_WARNING, "Failed to delete snapshot, error_code: %s, error_des: %s.\n",
               err.code.c_str(), err.des.c_str()));
    // Only VRM_ERR_SNAP_DELETE_FORBIDDEN becomes DELETE_FORBIDDEN. Every other VRM code becomes
    // RETRY.
    return code == VRM_ERR_SNAP_DELETE_FORBIDDEN ? DELETE_SNAP_RESULT::DELETE_FORBIDDEN
                                                 : DELETE_SNAP_RESULT::RETRY;
  }

  try {
    // The deletion was accepted, so a missing "taskUri" only logs a warning. SUCCESS is still
    // returned, and task.uri keeps its former value.
    task.uri = json_spirit::object_get_str_or_throw(reply.get_obj(), "taskUri");
  } catch (const std::exception& e) {
    ACE_ERROR((LM_WARNING, "Failed to parse the result of deleting snapshot: %s\n", e.what()));
  }
  return DELETE_SNAP_RESULT::SUCCESS;
}

bool Vrm::restore_by_snapshot(const std::string& snapshot_uri, Restore_By_Snapshot_Task& task)
{
  QORV_CHECK_EMPTY(snapshot_uri, false);
  json_spirit::Value reply;
  // Resuming from a snapshot sends an empty JSON object as the body.
  if (!post((snapshot_uri + "/action/resumevm").c_str(), json_spirit::Value(json_spirit::Object()),
            reply)) {
    RESTful_Error err;
    if (err << reply)
      ACE_ERROR((LM_ERROR,
                 "Failed to restore VM from snapshot[%s], error_code: %s, error_des: %s.\n",
                 snapshot_uri.c_str(), err.code.c_str(), err.des.c_str()));
    return false;
  }
  try {
    task.uri = json_spirit::object_get_str_or_throw(reply.get_obj(), "taskUri");
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "%s\n", e.what()));
    return false;
  }
  return true;
}

} // namespace fusioncompute
