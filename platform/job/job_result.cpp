/*
 * Serializes a job's result for the host and names outcome and VM state numbers. to_json copies
 * `values` as they are and turns each restore path into an object with the same five member names.
 * Both name functions answer "unknown" for a number outside their cases.
 */
#include "platform/job/job_result.h"

#include "platform/job/vm_job_progress.h"

json_spirit::Value Job_Result::to_json() const
{
  json_spirit::Array paths;
  for (const Restore_Path_Entry& e : restore_paths) {
    json_spirit::Object o;
    o["pool_uuid"] = e.pool_uuid;
    o["pool_name"] = e.pool_name;
    o["set_uuid"] = e.set_uuid;
    o["set_name"] = e.set_name;
    o["subtype"] = e.subtype;
    paths.push_back(std::move(o));
  }
  json_spirit::Object out;
  out["values"] = values;
  out["restore_paths"] = std::move(paths);
  return out;
}

const char* job_outcome_to_string(Job_Outcome outcome)
{
  switch (outcome) {
  case JOB_OUTCOME_NONE: return "none";
  case JOB_OUTCOME_SUCCEEDED: return "succeeded";
  case JOB_OUTCOME_FAILED: return "failed";
  case JOB_OUTCOME_CANCELED: return "canceled";
  case JOB_OUTCOME_SKIPPED: return "skipped";
  case JOB_OUTCOME_IDLE: return "idle";
  }
  // Reached for a value cast into the enum outside its listed members.
  return "unknown";
}

const char* vm_state_to_string(int state)
{
  switch (state) {
  case VM_Job_Progress::STATE_PENDING: return "pending";
  case VM_Job_Progress::STATE_RUNNING: return "running";
  case VM_Job_Progress::STATE_COMPLETED: return "completed";
  case VM_Job_Progress::STATE_FAILED: return "failed";
  case VM_Job_Progress::STATE_SKIPPED: return "skipped";
  }
  return "unknown";
}
