/*
 * Carries out the host's dealings with plug-ins held by a Service_Loader, each found by a service
 * name built from the application name and a fixed suffix. Job definitions load through the parser
 * creators picked by name, and a job comes from its application's job creator. run_job starts the
 * job and polls it until it ends. JSON-RPC calls go through a local channel, and the handler's
 * first sent message is the answer. A cancel is a compare-and-swap of the job's activity state to
 * CANCELING, which run_job notices while polling and turns into a stop.
 */
#include "host/core/agent_host.h"

#include "platform/host/host_settings.h"
#include "platform/job/job_creator.h"
#include "platform/jsonrpc/global_json_rpc.h"
#include "platform/jsonrpc/json_rpc_channel.h"
#include "platform/jsonrpc/json_rpc_handler.h"

#include <ace/Log_Msg.h>

namespace {

// The states in which a job still runs and may be moved to canceling. Any other state, CANCELING
// included, makes request_job_cancel refuse.
bool is_active_state(Job_State s)
{
  switch (s) {
  case JOB_STATE_STARTING:
  case JOB_STATE_RUNNING:
  case JOB_STATE_PAUSING:
  case JOB_STATE_PAUSED:
  case JOB_STATE_COMPLETING:
  case JOB_STATE_SWITCHING:
    return true;
  default:
    return false;
  }
}

} // namespace

Job_Parser_Lookup Agent_Host::parser_lookup() const
{
  Service_Loader* const loader = &loader_;
  return [loader](const std::string& app, Job_Definition_Type type,
                  Object_Creator_T<YAJL_Handler>*& options, Object_Creator_T<YAJL_Handler>*& source) {
    // Example: app "X" with a restore definition looks up "X_Restore_Options_Parser_Creator" and
    // "X_Restore_Source_Parser_Creator". Any other definition type finds no parsers at all.
    const char* kind = nullptr;
    if (type == JOB_DEFINITION_BACKUP)
      kind = "_Backup_";
    else if (type == JOB_DEFINITION_RESTORE)
      kind = "_Restore_";
    else
      return false;
    options = loader->find<Object_Creator_T<YAJL_Handler>>(app + kind + "Options_Parser_Creator");
    source = loader->find<Object_Creator_T<YAJL_Handler>>(app + kind + "Source_Parser_Creator");
    // One of the two creators is enough; the other may stay null.
    return options != nullptr || source != nullptr;
  };
}

int Agent_Host::load_definition(const std::string& path, Job_Definition_var& def,
                                std::string& error) const
{
  return load_job_definition_file(path, parser_lookup(), def, error);
}

ACE_Intrusive_Auto_Ptr<Job> Agent_Host::create_job(const Job_Definition_var& def,
                                                   std::string& error) const
{
  const std::string name = def->application() + "_Job_Creator";
  Job_Creator* const creator = loader_.find<Job_Creator>(name);
  if (creator == nullptr) {
    error = "no job creator " + name + " is loaded";
    return ACE_Intrusive_Auto_Ptr<Job>();
  }
  ACE_Intrusive_Auto_Ptr<Job> job = creator->create(def);
  if (!job)
    error = name + " makes no job of type " + std::to_string(def->type());
  return job;
}

Job_Outcome Agent_Host::run_job(Job& job, const std::function<bool()>& stop_requested,
                                const ACE_Time_Value& poll, const std::function<void()>& on_poll)
{
  // A job that fails to start is never waited on; its outcome is returned at once.
  if (job.start() != 0)
    return job.outcome();
  bool stop_sent = false;
  while (!job.wait(&poll)) {
    if (on_poll)
      on_poll();
    // Once a stop is sent, the loop only keeps polling until the job ends and never sends a second
    // stop or abort.
    if (stop_sent)
      continue;
    if (stop_requested && stop_requested()) {
      ACE_DEBUG((LM_INFO, "Stopping job %s.\n", job.definition()->id().c_str()));
      // A stop the job refuses falls back to an abort.
      if (job.stop() != 0)
        job.abort();
      stop_sent = true;
    } else if (job.state() == JOB_STATE_CANCELING) {
      // Canceled through the activity file: the stop request also wakes the job's waits.
      job.stop();
      stop_sent = true;
    }
  }
  return job.outcome();
}

int Agent_Host::call_json_rpc(const std::string& target, const json_spirit::Value& params,
                              JSON_RPC_Object& answer, std::string& error) const
{
  std::string service = target;
  // The target is tried first as a service name. Only if no handler has that name is it looked up
  // as a method bound in the settings' rpc_methods.
  JSON_RPC_Handler* handler = loader_.find<JSON_RPC_Handler>(service);
  if (handler == nullptr) {
    const Host_Settings_Data settings = Host_Settings::instance().get();
    const auto bound = settings.rpc_methods.find(target);
    if (bound != settings.rpc_methods.end()) {
      service = bound->second;
      handler = loader_.find<JSON_RPC_Handler>(service);
    }
  }
  if (handler == nullptr) {
    error = "no JSON-RPC handler " + service + " is loaded";
    return -1;
  }
  JSON_RPC_Object_var request =
      make_json_rpc_object(JSON_RPC_Object::request(json_spirit::Value(1), target, params));
  if (!request) {
    error = "out of memory";
    return -1;
  }
  auto channel = std::make_shared<JSON_RPC_Local_Channel>();
  handler->handle_object(channel, request);
  // Only messages sent before handle_object returns are read here; the first one is taken and any
  // others are dropped.
  const std::vector<JSON_RPC_Object> sent = channel->sent();
  if (sent.empty()) {
    error = service + " sent no answer";
    return -1;
  }
  answer = sent.front();
  return 0;
}

int Agent_Host::probe_instances(Instance_Handler::instances_type& instances) const
{
  int rc = 0;
  for (const std::string& name : loader_.names()) {
    Instance_Handler* const handler = loader_.find<Instance_Handler>(name);
    // A failing handler makes the result -1, but the remaining handlers are still probed and their
    // instances kept.
    if (handler != nullptr && handler->probe_instances(instances) != 0)
      rc = -1;
  }
  return rc;
}

void register_host_methods()
{
  register_global_json_rpc(
      "fusioncompute.query", [](const json_spirit::Value& params, json_spirit::Value& result) {
        if (params.type() != json_spirit::obj_type)
          return false;
        const json_spirit::String_type* const uuid =
            json_spirit::object_get_str(params.get_obj(), "uuid");
        if (uuid == nullptr)
          return false;
        // The settings are read on each call, so a later change to them is seen by the next query.
        const Host_Settings_Data settings = Host_Settings::instance().get();
        const auto account = settings.instances.find(*uuid);
        if (account == settings.instances.end()) {
          ACE_ERROR((LM_ERROR, "No VRM account is set for instance '%s'.\n", uuid->c_str()));
          return false;
        }
        result = account->second;
        return true;
      });
}

void unregister_host_methods()
{
  unregister_global_json_rpc("fusioncompute.query");
}

int request_job_cancel(const std::string& def_id, std::string& error)
{
  Job_Activity_Map act;
  if (act.open(def_id, JOB_DEFINITION_NONE, false) != 0) {
    error = "no job activity for definition '" + def_id + "'";
    return -1;
  }
  Job_State s = act->state.load();
  // On failure compare_exchange_weak reloads s, including on spurious failures, so the state is
  // checked again. A job that ended meanwhile is refused rather than overwritten with CANCELING.
  do {
    if (!is_active_state(s)) {
      error = std::string("the job is not running (state ") + job_state_to_string(s) + ")";
      return -1;
    }
  } while (!act->state.compare_exchange_weak(s, JOB_STATE_CANCELING));
  act.sync();
  return 0;
}
