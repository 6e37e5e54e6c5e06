/*
 * Routes FusionCompute failure alerts to one of three sinks. An alerter built from host and port
 * carries a RESTful alert client. One built from a job, or one whose client tests false, writes
 * through the job alert log or the definition's alert file instead. Each named failure method only
 * picks its error id and parameters and goes through send_alert.
 */
#include "backup/fusioncompute/agent/common/alerter.h"

#include "platform/alert/alert_file.h"
#include "platform/alert/error_id.h"
#include "platform/job/write_job_alert.h"

#include <ace/Log_Msg.h>

namespace fusioncompute {

Alerter::Alerter(const std::string& host, std::uint16_t port, bool ssl,
                 const std::string& access_key)
{
  // The result of init is dropped here; send_alert chooses the route by testing client_.
  init(host, port, ssl, access_key);
}

Alerter::Alerter(const Job* job) : job_(job) {}

bool Alerter::init(const std::string& host, std::uint16_t port, bool ssl,
                   const std::string& access_key)
{
  if (!client_.init(host, port, ssl, access_key, -1, -1)) {
    ACE_ERROR((LM_ERROR, "Failed to init FusionCompute alert client.\n"));
    return false;
  }
  return true;
}

void Alerter::send_alert(qorv::Error_ID_Val error_id, const json_spirit::Value& params)
{
  // The client's result is not checked; nothing is logged on that path.
  if (client_) {
    client_.send_alert(static_cast<std::int64_t>(error_id), params, 1, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, 1);
    return;
  }
  const Error_ID id(error_id);
  bool ok = false;
  // The job alert log is used whenever a job is set, and also when no definition id was given. The
  // alert file is used only with no job and def_id_ set.
  if (job_ != nullptr || def_id_.empty())
    ok = write_job_alert(job_, id.level(), id.code(), id.flags(), params, 1);
  else
    ok = append_job_alert_file(def_id_, static_cast<std::int64_t>(error_id), params, 1);
  if (!ok)
    ACE_ERROR((LM_ERROR, "Failed to write alert.\n"));
}

void Alerter::failed_to_create_snapshot(const std::string& vm_name)
{
  send_alert(qorv::AGENT_FUSIONCOMPUTE_ERROR_SNAPSHOT_FAILED, json_spirit::Value(vm_name));
}

void Alerter::failed_to_login_vcenter()
{
  send_alert(qorv::AGENT_FUSIONCOMPUTE_ERROR_FAILED_TO_LOGIN_VCENTER, json_spirit::Value());
}

void Alerter::failed_to_load_vm(const std::string& vm_uri)
{
  send_alert(qorv::AGENT_FUSIONCOMPUTE_ERROR_FAILED_TO_LOAD_VM, json_spirit::Value(vm_uri));
}

void Alerter::datastore_space_not_enough(const std::string& vm_name)
{
  send_alert(qorv::AGENT_FUSIONCOMPUTE_ERROR_DATASTORE_SPACE_NOT_ENOUGH,
             json_spirit::Value(vm_name));
}

void Alerter::failed_to_init_backup()
{
  send_alert(qorv::AGENT_FUSIONCOMPUTE_ERROR_FAILED_TO_INIT_BACKUP, json_spirit::Value());
}

void Alerter::failed_to_create_vm(const std::string& text)
{
  send_alert(qorv::AGENT_FUSIONCOMPUTE_ERROR_FAILED_TO_CREATE_VM, json_spirit::Value(text));
}

void Alerter::failed_to_get_catalog(const std::string& vm_name, const std::string& reason)
{
  send_alert(qorv::AGENT_FUSIONCOMPUTE_ERROR_FAILED_TO_GET_CATALOG,
             job_alert_params(vm_name, reason));
}

void Alerter::failed_to_delete_snapshot(const std::string& text)
{
  send_alert(qorv::AGENT_FUSIONCOMPUTE_ERROR_DELETE_SNAPSHOT_FAILED, json_spirit::Value(text));
}

} // namespace fusioncompute
