/*
 * Stores alerts on their job and logs them with secrets masked, and builds the common parameter
 * array naming a VM and its failure.
 */
#include "platform/job/write_job_alert.h"

#include "platform/json/json_secret_mask.h"

#include <ace/Log_Msg.h>

bool write_job_alert(const Job* job, int level, int code, int flags,
                     const json_spirit::Value& params, int count)
{
  // Alert parameters carry whatever the failing step had at hand, VRM replies included.
  const std::string text = json_spirit::dump_masked(params);
  // A null job only gets the warning line; the alert itself is dropped.
  if (job == nullptr) {
    ACE_ERROR((LM_WARNING, "Alert without a job: level %d, code %d, flags %d, params %s\n", level,
               code, flags, text.c_str()));
    return false;
  }
  const Job_Definition* const def = job->definition();
  ACE_DEBUG((LM_WARNING, "Job %s(%s) alert: level %d, code %d, flags %d, params %s\n",
             def->name().c_str(), def->id().c_str(), level, code, flags, text.c_str()));
  // The job keeps the unmasked params; masking touches only the logged text.
  job->record_alert({level, code, flags, params, count});
  return true;
}

json_spirit::Value job_alert_params(const std::string& vm, const std::string& reason)
{
  json_spirit::Array params;
  params.push_back(json_spirit::Value(vm));
  // job_alert_params("vm1", "") gives ["vm1"]; with reason "timeout" it gives ["vm1","timeout"].
  if (!reason.empty())
    params.push_back(json_spirit::Value(reason));
  return json_spirit::Value(std::move(params));
}
