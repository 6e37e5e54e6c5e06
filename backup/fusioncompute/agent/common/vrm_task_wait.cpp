// Waiting for a VRM task: poll its URI with growing pauses until VRM reports it ended.
#include "backup/fusioncompute/agent/common/vrm.h"

#include "backup/json_spirit/json_extract.h"
#include "backup/qorv/countdown_timer.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <string>

namespace fusioncompute {

namespace {

enum { MAX_TEST_STATE_INTERNAL = 60 };  // the longest pause between two polls, in seconds

} // namespace

// Each entry holds the status text, its length and its Task_Status. The closing null entry ends
// the table.
const Task_Status_Entry TASK_STATUS_TABLE[] = {
    {"success", 7, Task_Status::SUCCESS},
    {"ready", 5, Task_Status::READY},
    {"FAILED", 6, Task_Status::FAILED},
    {"CANCELLING", 10, Task_Status::CANCELLING},
    {nullptr, 0, Task_Status::UNKNOWN},
};

const char* Vrm::task_status_to_str(Task_Status task_status)
{
  return get_key_value_entry(TASK_STATUS_TABLE, task_status)->key;
}

Task_Status Vrm::str_to_task_status(const char* str)
{
  return get_key_value_entry(TASK_STATUS_TABLE, str)->value;
}

bool Vrm::wait_task(Vrm_Task& task, Cancel_Callback cb, time_t timeout)
{
  // Reset first, so every false return below leaves success false.
  task.success = false;
  // A pause between polls is cut short by a cancel: the next round sees it at once.
  Countdown_Timer timer = countdown(timeout, MAX_TEST_STATE_INTERNAL, cb);
  // timeout bounds the whole wait. Each round is one poll, and round counts the polls for the log.
  for (const int round : timer) {
    // A cancel is checked before every poll, not only between pauses.
    if (cb && cb()) {
      ACE_ERROR((LM_ERROR, "Task canceled.\n"));
      return false;
    }
    json_spirit::Value reply;
    if (!get(task.uri.c_str(), reply, false)) {
      ACE_ERROR((LM_ERROR, "Failed to query status of task.\n"));
      return false;
    }
    double progress = 0;
    std::string type;
    std::string status;
    std::string reason;
    std::string reason_des;
    try {
      // "type" and "status" are required, while "progress", "reason" and "reasonDes" default to 0
      // and "".
      json_spirit::extract_or_throw(reply.get_obj())("progress", progress, false)("type", type, true)(
          "status", status, true)("reason", reason, false)("reasonDes", reason_des, false);
    } catch (const std::exception& e) {
      ACE_ERROR((LM_ERROR, "Failed to parse task's status: %s.\n", e.what()));
      return false;
    }
    switch (str_to_task_status(status.c_str())) {
    case Task_Status::SUCCESS:
    // READY ends the wait as a success, just like SUCCESS.
    case Task_Status::READY:
      task.success = true;
      return true;
    case Task_Status::FAILED:
      ACE_ERROR((LM_ERROR,
                 "Failed to execute task[%s], type[%s], status[%s], progress[%f], reason: %s, "
                 "reason_des: %s.\n",
                 task.uri.c_str(), type.c_str(), status.c_str(), progress, reason.c_str(),
                 reason_des.c_str()));
      return false;
    case Task_Status::CANCELLING:
      ACE_ERROR((LM_ERROR, "Cancelling task[%s], type[%s], status[%s], progress[%f].\n",
                 task.uri.c_str(), type.c_str(), status.c_str(), progress));
      return false;
    case Task_Status::UNKNOWN:
      ACE_DEBUG((LM_INFO,
                 "Waiting for FusionCompute to complete task[%s], type[%s], status[%s], "
                 "progress[%f], times[%u]. Will retry to query task's status.\n",
                 task.uri.c_str(), type.c_str(), status.c_str(), progress,
                 static_cast<unsigned int>(round)));
      // UNKNOWN polls again after the timer's next pause.
      break;
    }
  }
  // Reached when the timer's rounds run out: the wait fails with task.success still false.
  return false;
}

} // namespace fusioncompute
