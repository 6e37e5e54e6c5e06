#pragma once
// What the agent host does with loaded plug-ins: finds their service objects by name, loads
// job definitions with their parsers, runs jobs to their end, sends JSON-RPC requests to
// handlers and asks instance handlers for their instances.
//
// Service names: the parsers of an application A's documents are A_Backup_Options_Parser_Creator,
// A_Backup_Source_Parser_Creator, A_Restore_Options_Parser_Creator and
// A_Restore_Source_Parser_Creator; its job creator is A_Job_Creator.
#include "host/core/service_loader.h"
#include "platform/host/instance_handler.h"
#include "platform/job/job.h"
#include "platform/jsonrpc/json_rpc_object.h"

#include <ace/Intrusive_Auto_Ptr.h>
#include <ace/Time_Value.h>

#include <functional>
#include <string>

class Agent_Host {
public:
  explicit Agent_Host(Service_Loader& loader) : loader_(loader) {}

  Job_Parser_Lookup parser_lookup() const;
  int load_definition(const std::string& path, Job_Definition_var& def, std::string& error) const;
  // The job of `def` from its application's job creator; empty with the reason in `error`.
  ACE_Intrusive_Auto_Ptr<Job> create_job(const Job_Definition_var& def, std::string& error) const;

  // Starts the job and waits for its end, checking every `poll`: when `stop_requested` answers
  // true the job is asked to stop (to abort when it cannot stop), and a cancel written into its
  // activity by another process wakes it; `on_poll` (may be empty) runs at every check. The
  // run's outcome.
  static Job_Outcome run_job(Job& job, const std::function<bool()>& stop_requested,
                             const ACE_Time_Value& poll,
                             const std::function<void()>& on_poll = nullptr);

  // Sends one request to the JSON-RPC handler `target` (a service name, or a method that the
  // settings bind to one) and takes the first message it sends back. 0, or -1 with the reason.
  int call_json_rpc(const std::string& target, const json_spirit::Value& params,
                    JSON_RPC_Object& answer, std::string& error) const;

  // The instances every loaded instance handler reports.
  int probe_instances(Instance_Handler::instances_type& instances) const;

private:
  Service_Loader& loader_;
};

// The host's own JSON-RPC methods for plug-ins: "fusioncompute.query" answers the VRM account
// of an instance ({"uuid": ...}) from the settings' "instances".
void register_host_methods();
void unregister_host_methods();

// Asks the running job of a definition, in whatever process it runs, to cancel: writes
// JOB_STATE_CANCELING into its activity. 0 when asked; -1 with the reason (no such activity,
// the job is not running).
int request_job_cancel(const std::string& def_id, std::string& error);
