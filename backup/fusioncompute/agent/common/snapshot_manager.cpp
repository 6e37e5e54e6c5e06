/*
 * Creates, deletes, restores and looks up VM snapshots through a weakly held VRM session. Each
 * method first locks the session and fails when it is gone, then checks the URI before asking VRM.
 * create names the snapshot and lets on_making_ veto the request. It then reports the new URI
 * through on_named_ before waiting, and deletes the snapshot again on any later failure. del
 * repeats its request with back-off while VRM answers RETRY. Every wait and pause is given
 * cancel_cb_, and cancelled_i() is checked between tries.
 */
#include "backup/fusioncompute/agent/common/snapshot_manager.h"

#include "backup/fusioncompute/agent/common/shared_nothrow.h"
#include "backup/fusioncompute/agent/common/vrm_task.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/string_format.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/exponential_backoff_iterator.h"

#include <ace/Log_Msg.h>

#include <cctype>

#include <cerrno>
#include <climits>
#include <utility>

namespace fusioncompute {

namespace {

// The first pause of del()'s back-off and the cap on later pauses, both in seconds.
enum {
  DEL_SLOT_TIME = 1,    // seconds
  DEL_MAX_PAUSE = 120,  // seconds
};

} // namespace

const char* const Snapshot_Manager::DEFAULT_SNAPSHOT_TYPE = "CBTbackup";

namespace {

// True when the n bytes from `from` are all ASCII digits. A position past the end fails the test
// rather than reading out of range, and n = 0 gives true.
bool all_digits(const std::string& s, std::size_t from, std::size_t n)
{
  for (std::size_t i = from; i < from + n; ++i)
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i])))
      return false;
  return true;
}

} // namespace

// For VM "db1" and type "CBTbackup" this gives "db1-varnel-YYYYmmdd_HHMMSS-CBTbackup", the shape
// is_backup_snapshot_name() parses from the back.
std::string snapshot_name(const std::string& vm_name, time_t when, const std::string& type)
{
  const POSIX_Time_Format<16> stamp(when, "%Y%m%d_%H%M%S");
  return string_sprintf("%s-varnel-%s-%s", vm_name.c_str(), stamp.c_str(), type.c_str());
}

bool is_backup_snapshot_name(const std::string& name)
{
  // "-varnel-" + 8 digits + '_' + 6 digits + '-' + type, after a VM name of at least one byte.
  const std::string tail = std::string("-") + Snapshot_Manager::DEFAULT_SNAPSHOT_TYPE;
  const std::size_t stamp = 8 + 1 + 6;
  const std::string mark = "-varnel-";
  // The minimum is 1 + 8 + 15 + 10 = 34 bytes, since "-CBTbackup" is 10. Shorter names fail here,
  // which also keeps `at - mark.size()` from wrapping below zero.
  if (name.size() < 1 + mark.size() + stamp + tail.size())
    return false;
  if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  // `at` is the first stamp digit. For a 34-byte name it is 34 - 10 - 15 = 9, so the mark sits at
  // bytes 1 to 8 and one byte of VM name remains.
  const std::size_t at = name.size() - tail.size() - stamp;
  return name.compare(at - mark.size(), mark.size(), mark) == 0 && all_digits(name, at, 8) &&
         name[at + 8] == '_' && all_digits(name, at + 9, 6);
}

Snapshot_Manager::Snapshot_Manager(std::weak_ptr<Vrm> vrm, Vrm::Cancel_Callback cb)
  : vrm_(std::move(vrm)), cancel_cb_(std::move(cb))
{
}

bool Snapshot_Manager::create(FusionCompute_VM& vm, time_t timeout, const char* type)
{
  const std::shared_ptr<Vrm> vrm = vrm_.lock();
  QORV_CHECK_NULL(vrm, false);
  if (vm.is_template()) {
    ACE_ERROR((LM_ERROR, "Could not create snapshot for VM template.\n"));
    return false;
  }

  Create_Snapshot_Task task;
  task.type = type != nullptr && *type != '\0' ? type : DEFAULT_SNAPSHOT_TYPE;
  task.name = snapshot_name(vm.name(), std::time(nullptr), task.type);

  // The veto comes before any VRM request, so a refusal leaves nothing to clean up.
  if (on_making_ && !on_making_())
    return false;
  ACE_DEBUG((LM_INFO, "Creating snapshot for FusionCompute VM[%s].\n", vm.name().c_str()));
  if (!vrm->create_snapshot(vm.uri(), task))
    return false;
  // The copy is waited on without the cancel test, so the creation runs to its end before the
  // delete is asked for, even while a job is cancelling.
  if (on_named_ && !task.snapshot_uri.empty() && !on_named_(task.snapshot_uri)) {
    // Not recorded, it would outlive a kill unseen: it goes at once.
    Create_Snapshot_Task ending(task);
    vrm->wait_task(ending, nullptr, timeout);
    del(task.snapshot_uri, DEFAULT_DEL_SNAPSHOT_RETRY_TIMEOUT);
    return false;
  }

  VM_Snapshot_var snap = make_shared_nothrow<VM_Snapshot>();
  if (!snap) {
    errno = ENOMEM;
    return false;
  }
  snap->uri = task.snapshot_uri;

  // Short-circuits: the snapshot is loaded only after the task was followed and reported success.
  const bool made = vrm->wait_task(task, cancel_cb_, timeout) && task.success &&
                    vrm->query_snapshot(task.snapshot_uri, *snap);
  if (!made) {
    // The snapshot may exist on VRM although it cannot be used: remove it again.
    del(snap->uri, DEFAULT_DEL_SNAPSHOT_RETRY_TIMEOUT);
    return false;
  }
  // The VM is bound only after every step succeeded, so a failed create leaves its record
  // unchanged.
  vm.snapshot(snap);
  ACE_DEBUG((LM_DEBUG, "Create snapshot success, snapshot uri[%s], vm_uri[%s].\n",
             snap->uri.c_str(), vm.uri().c_str()));
  return true;
}

bool Snapshot_Manager::del(const VM_Snapshot& snap, uint32_t timeout)
{
  return del(snap.uri, timeout);
}

bool Snapshot_Manager::del(const std::string& uri, uint32_t timeout, bool* forbidden)
{
  // Cleared first, so every early return reports "not forbidden".
  if (forbidden != nullptr)
    *forbidden = false;
  const std::shared_ptr<Vrm> vrm = vrm_.lock();
  QORV_CHECK_NULL(vrm, false);
  QORV_CHECK_EMPTY(uri, false);
  if (!check_vrm_uri(uri))
    return false;

  Delete_Snapshot_Task task(Delete_Snapshot_Task::MAX_SPEED);
  // Starting at RETRY makes a zero timeout skip the loop and end in the time-out branch.
  Vrm::DELETE_SNAP_RESULT answer = Vrm::DELETE_SNAP_RESULT::RETRY;
  Exponential_Backoff_Iterator pause(DEL_SLOT_TIME, UINT_MAX, DEL_MAX_PAUSE, false);
  // The budget counts back-off pauses only. Time spent in VRM calls and task waits is not charged
  // to it, and each wait may itself take up to timeout seconds.
  while (pause.cumulation() < timeout) {
    answer = vrm->delete_snapshot(uri, task);
    if (answer == Vrm::DELETE_SNAP_RESULT::SUCCESS) {
      if (vrm->wait_task(task, cancel_cb_, static_cast<time_t>(timeout)) && task.success)
        return true;
      // A deletion task that failed (or could not be followed) may leave the snapshot in
      // place: ask again within the same budget rather than leave it behind; a snapshot that
      // did go answers "not found". A cancel ends here.
      if (cancelled_i())
        return false;
      // Treated like a busy answer, so the failed task is followed by a pause and a fresh request.
      answer = Vrm::DELETE_SNAP_RESULT::RETRY;
    } else if (answer != Vrm::DELETE_SNAP_RESULT::RETRY) {
      // NOT_FOUND, DELETE_FORBIDDEN and any other answer end the loop. The switch below judges
      // them.
      break;
    }
    if (cancelled_i()) {
      ACE_ERROR((LM_ERROR,
                 "Stopped retrying to delete FusionCompute snapshot '%s': the job is being "
                 "cancelled.\n",
                 uri.c_str()));
      return false;
    }
    ACE_ERROR((LM_ERROR,
               "Failed to delete FusionCompute snapshot '%s'.Retry to delete snapshot after %u "
               "seconds.\n",
               uri.c_str(), *pause));
    // A cancel cuts the pause short; the top of the loop asks VRM once more, then stops.
    qorv::sleep_unless(ACE_Time_Value(static_cast<time_t>(*pause)), cancel_cb_);
    ++pause;
  }

  switch (answer) {
  case Vrm::DELETE_SNAP_RESULT::NOT_FOUND:
    return true;  // gone already, as delete_snapshot logged
  case Vrm::DELETE_SNAP_RESULT::DELETE_FORBIDDEN:
    ACE_DEBUG((LM_WARNING, "Deletion of FusionCompute snapshot '%s' is forbidden.\n", uri.c_str()));
    if (forbidden != nullptr)
      *forbidden = true;
    return true;
  case Vrm::DELETE_SNAP_RESULT::SUCCESS:
  case Vrm::DELETE_SNAP_RESULT::RETRY:
  default:
    ACE_ERROR((LM_ERROR, "Timeout while retrying to delete FusionCompute snapshot '%s'.\n",
               uri.c_str()));
    return false;
  }
}

// Same session and URI checks as del(), then one request. The result is true only when the
// followed task reports success.
bool Snapshot_Manager::restore_vm(const std::string& uri, time_t timeout)
{
  const std::shared_ptr<Vrm> vrm = vrm_.lock();
  QORV_CHECK_NULL(vrm, false);
  QORV_CHECK_EMPTY(uri, false);
  if (!check_vrm_uri(uri))
    return false;

  ACE_DEBUG((LM_DEBUG, "Restore vm from snapshot[%s].\n", uri.c_str()));
  Restore_By_Snapshot_Task task;
  if (!vrm->restore_by_snapshot(uri, task))
    return false;
  return vrm->wait_task(task, cancel_cb_, timeout) && task.success;
}

bool Snapshot_Manager::exist(const std::string& uri)
{
  // An empty URI is refused before the session is locked. The loaded snapshot is thrown away.
  QORV_CHECK_EMPTY(uri, false);
  VM_Snapshot snap;
  return query(uri, snap);
}

bool Snapshot_Manager::query(const std::string& uri, VM_Snapshot& snap)
{
  const std::shared_ptr<Vrm> vrm = vrm_.lock();
  QORV_CHECK_NULL(vrm, false);
  if (!check_vrm_uri(uri))
    return false;
  return vrm->query_snapshot(uri, snap);
}

Vrm::Snapshot_Look Snapshot_Manager::look(const std::string& uri, VM_Snapshot& snap,
                                          std::string* why)
{
  const std::shared_ptr<Vrm> vrm = vrm_.lock();
  // Unlike query(), failures here are reported through `why` rather than the check macros, with
  // the reason chosen by which test failed.
  if (vrm == nullptr || !check_vrm_uri(uri)) {
    if (why != nullptr)
      *why = vrm == nullptr ? "the VRM session is gone" : "its address is no VRM address";
    return Vrm::Snapshot_Look::FAILED;
  }
  return vrm->look_snapshot(uri, snap, why);
}

} // namespace fusioncompute
