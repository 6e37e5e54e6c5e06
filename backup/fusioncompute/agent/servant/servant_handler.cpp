/*
 * Holds the steps of a servant request that do not depend on the job's class: checking the channel
 * and request and building the response before the job, then settling the progress record and a
 * failed run's result after it.
 */
#include "backup/fusioncompute/agent/servant/servant_handler.h"

#include "backup/fusioncompute/agent/websvcs_agent/websvcs_request.h"
#include "backup/models/task/task_base.h"
#include "backup/qorv/make_unique_nothrow.h"

#include <cerrno>
#include <ctime>

namespace fusioncompute {
namespace servant_handler {

JSON_RPC_Channel_var lock_channel(const JSON_RPC_Channel_ptr& channel)
{
  // The channel is held weakly; lock yields null once the requester is gone, and the caller then
  // sends nothing.
  JSON_RPC_Channel_var ch = channel.lock();
  if (!ch)
    ACE_ERROR((LM_ERROR, "Abort handling JSON-RPC request, requester has gone.\n"));
  return ch;
}

bool is_request(const JSON_RPC_Object_var& obj)
{
  FUSIONCOMPUTE_CHECK_JSON_RPC_REQUEST(obj, false);
  return true;
}

int send_error(JSON_RPC_Channel& channel, const JSON_RPC_Object& request, int code,
               const char* message)
{
  return channel.send_error(code, request.id, message, json_spirit::Value());
}

std::unique_ptr<JSON_RPC_Response> make_response(const JSON_RPC_Object& request)
{
  std::unique_ptr<JSON_RPC_Response> response;
  try {
    response = make_unique_nothrow<JSON_RPC_Response>(request);
  } catch (const std::bad_alloc&) {
    // Copying the request's id can allocate too.
  }
  if (!response)
    errno = ENOMEM;
  return response;
}

void close_progress(VM_Base& job, bool ok)
{
  VM_Progress_Info_Handle& progress = job.progress();
  if (!progress)
    return;
  // Only a record still running is touched; one the job already closed keeps its own state and end
  // time.
  if (__atomic_load_n(&progress->state, __ATOMIC_ACQUIRE) != VM_Job_Progress::STATE_RUNNING)
    return;
  ACE_ERROR((LM_WARNING, "The progress of VM %s(%s) still showed it running; closed as %s.\n",
             job.vm().name().c_str(), job.vm().uuid().c_str(), ok ? "completed" : "failed"));
  // The end time is written before the release store of the state, so a reader that acquires the
  // final state also sees the end time.
  progress->end_time = static_cast<std::int32_t>(::time(nullptr));
  __atomic_store_n(&progress->state,
                   ok ? VM_Job_Progress::STATE_COMPLETED : VM_Job_Progress::STATE_FAILED,
                   __ATOMIC_RELEASE);
}

void mark_failed(json_spirit::Value& result)
{
  // A thrown run may leave the result as null or another non-object; it is replaced by an empty
  // object so that the code can be set.
  if (result.type() != json_spirit::obj_type)
    result = json_spirit::Object();
  result.get_obj()["code"] = static_cast<int>(Task_Base::CODE_FAILED);
}

void give_reason(json_spirit::Value& result, const std::string& first_error)
{
  if (result.type() != json_spirit::obj_type || first_error.empty())
    return;
  json_spirit::Object& o = result.get_obj();
  // An error the run set itself wins over the first logged one.
  if (json_spirit::object_get_str(o, "error") == nullptr)
    o["error"] = first_error;
}

} // namespace servant_handler
} // namespace fusioncompute
