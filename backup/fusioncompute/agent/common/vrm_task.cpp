/*
 * Reads task URIs from VRM replies and clamps the speed of a snapshot deletion. Create_VM_Task's
 * reader runs the base reader for "taskUri" first and reads "uri" only when that succeeds.
 */
#include "backup/fusioncompute/agent/common/vrm_task.h"

#include "backup/json_spirit/json_extract.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <exception>

namespace fusioncompute {

bool Vrm_Task::operator<<(const json_spirit::Object& obj)
{
  try {
    json_spirit::extract_or_throw(obj)("taskUri", uri, true);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse task : %s.\n", e.what()));
    return false;
  }
  return true;
}

// Clamps the requested speed into 10..500. For example, 5 becomes 10 and 800 becomes 500.
Delete_Snapshot_Task::Delete_Snapshot_Task(std::uint16_t sp)
    : speed(std::max<std::uint16_t>(MIN_SPEED, std::min<std::uint16_t>(MAX_SPEED, sp)))
{
}

bool Create_VM_Task::operator<<(const json_spirit::Object& obj)
{
  if (!Vrm_Task::operator<<(obj)) {
    ACE_ERROR((LM_ERROR, "Failed to parse task of creating vm.\n"));
    return false;
  }
  try {
    json_spirit::extract_or_throw(obj)("uri", vm_uri, true);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse task of creating vm : %s.\n", e.what()));
    return false;
  }
  return true;
}

} // namespace fusioncompute
