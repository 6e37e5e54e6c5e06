#pragma once
// The front door of a VM servant: the JSON-RPC handler that the servant's service configuration
// makes through an exported factory. For each request it loads the VM parameter set from the
// params, fetches the backup server's storage rows of the agent's host, runs the VM job on the
// calling thread and answers with the job's result record:
//
//   channel gone / no request           -> -1, nothing sent
//   params not an object                -> -32602 "Invalid params: params type must be object."
//   params do not load                  -> -32602 (no message)
//   storage rows not fetched, no "rows" -> -32603 (no message), the job is not run
//   no memory for the response          -> -32603 "Internal error, out of memory."
//   job ran (well or not, or threw)     -> the response with the job's result record
//
// The response goes out only after the job's progress record holds its final state, and the
// job object is destroyed after the send. One template serves backup and restore:
//
//   class FusionCompute_Backup_Servant_Handler
//       : public Servant_Handler<VM_Backup, VM_Backup_Param, &VM_Backup::backup> {};
//
// Job: a VM_Base constructed from a moved Param, with storage_map(), vm() and progress();
// Param: default-constructible, operator<<(const json_spirit::Object&) -> bool, name(), uri()
// and the VM_Base_Param members.
#include "backup/fusioncompute/agent/servant/first_error_log.h"
#include "backup/fusioncompute/agent/servant/servant_storages.h"
#include "backup/fusioncompute/agent/servant/vm_base.h"
#include "platform/jsonrpc/json_rpc_handler.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <memory>
#include <new>

namespace fusioncompute {

// The parts of a request's handling that do not depend on the job's class.
namespace servant_handler {

// The channel, or null after logging that the requester has gone.
JSON_RPC_Channel_var lock_channel(const JSON_RPC_Channel_ptr& channel);
// false after the check message when obj is no request.
bool is_request(const JSON_RPC_Object_var& obj);
int send_error(JSON_RPC_Channel& channel, const JSON_RPC_Object& request, int code,
               const char* message);
// The response to request, or null with errno ENOMEM.
std::unique_ptr<JSON_RPC_Response> make_response(const JSON_RPC_Object& request);
// After the job's run method: a progress record still showing "running" gets its final state
// (the job's outcome) and end time, so that the job's process never sees a VM running after its
// servant answered.
void close_progress(VM_Base& job, bool ok);
// The result of a job whose run method threw: a result record with code 1.
void mark_failed(json_spirit::Value& result);
// A failed run's result names why ("error"): the first error it logged, unless it named one.
void give_reason(json_spirit::Value& result, const std::string& first_error);

} // namespace servant_handler

template <class Job, class Param, bool (Job::*Run)(json_spirit::Value&)>
class Servant_Handler : public JSON_RPC_Handler {
public:
  int handle_object(JSON_RPC_Channel_ptr channel, JSON_RPC_Object_var obj) override
  {
    const JSON_RPC_Channel_var ch = servant_handler::lock_channel(channel);
    if (!ch)
      return -1;
    if (!servant_handler::is_request(obj))
      return -1;
    const JSON_RPC_Object& request = *obj;
    if (request.params.type() != json_spirit::obj_type)
      return servant_handler::send_error(*ch, request, JSON_RPC_E_INVALID_PARAMS,
                                         "Invalid params: params type must be object.");
    try {
      return handle_request_i(*ch, request);
    } catch (const std::bad_alloc&) {
      // Only the steps before the job get here: the job's own exceptions are caught below.
      return servant_handler::send_error(*ch, request, JSON_RPC_E_INTERNAL_ERROR,
                                         "Internal error, out of memory.");
    } catch (const std::exception& e) {
      ACE_ERROR((LM_ERROR, "Failed to prepare the job of a servant request: %s.\n", e.what()));
      return servant_handler::send_error(*ch, request, JSON_RPC_E_INTERNAL_ERROR,
                                         "Internal error: the job could not be prepared.");
    }
  }

private:
  static int handle_request_i(JSON_RPC_Channel& channel, const JSON_RPC_Object& request)
  {
    Param param;
    if (!(param << request.params.get_obj())) {
      ACE_ERROR((LM_ERROR, "Failed to load VM params.\n"));
      return servant_handler::send_error(channel, request, JSON_RPC_E_INVALID_PARAMS,
                                         "Invalid params: the VM parameters do not load.");
    }
    warn_plain_backup_server(param);
    Storage_Base_Map storages;
    if (!fetch_storages(param, storages))
      return servant_handler::send_error(channel, request, JSON_RPC_E_INTERNAL_ERROR,
                                         "Internal error: the storages could not be retrieved.");

    // Destroyed on return, after the send.
    Job job(std::move(param));
    job.storage_map(std::move(storages));
    const std::unique_ptr<JSON_RPC_Response> response = servant_handler::make_response(request);
    if (!response)
      return servant_handler::send_error(channel, request, JSON_RPC_E_INTERNAL_ERROR,
                                         "Internal error, out of memory.");
    bool ok = false;
    {
      First_Error_Log first_error;
      try {
        ok = (job.*Run)(response->result);
      } catch (const std::exception& e) {
        ACE_ERROR((LM_ERROR, "The job for VM %s(%s) ended with an exception: %s.\n",
                   job.vm().name().c_str(), job.vm().uuid().c_str(), e.what()));
        servant_handler::mark_failed(response->result);
      }
      if (!ok)
        servant_handler::give_reason(response->result, first_error.first());
    }
    if (!ok)
      ACE_ERROR((LM_ERROR, "Failed to execute job for VM %s(%s).\n", job.vm().name().c_str(),
                 job.vm().uuid().c_str()));
    servant_handler::close_progress(job, ok);
    return channel.send(*response);
  }
};

} // namespace fusioncompute
