// A plug-in for the host's tests: a job creator over the job templates with an executor that
// the job's options script, its document parsers, and a JSON-RPC handler that echoes its
// params together with the host's answer to "fusioncompute.query".
#include "backup/job/controllable_job_t.h"
#include "backup/job/default_job_creator_t.h"
#include "backup/job/job_executor_t.h"
#include "backup/job/service_factory.h"
#include "backup/job_def/job_json_parser.h"
#include "backup/job_def/job_source_parser.h"
#include "backup/job_def/object_creator_impl_t.h"
#include "platform/job/job_event_handler.h"
#include "platform/job/write_job_alert.h"

#include <ace/Log_Msg.h>
#include "platform/jsonrpc/global_json_rpc.h"
#include "platform/jsonrpc/json_rpc_handler.h"

#include <stdexcept>

namespace {

// Holds the job's options as one JSON value that the executor reads through value(). Its generate
// writes nothing and returns 0.
class Test_Options : public Job_Options {
public:
  json_spirit::Value& value() { return value_; }
  int generate(yajl_gen_t*) override { return 0; }

private:
  json_spirit::Value value_;
};

// Holds the job's source as one JSON value. Test_Executor uses only its id(), and generate writes
// nothing.
class Test_Source : public Job_Source {
public:
  json_spirit::Value& value() { return value_; }
  void generate(yajl_gen_t*) const override {}

private:
  json_spirit::Value value_;
};

// options: {"mode": "succeed" | "fail" | "fail_alert" | "fail_logged" | "throw" | "wait_cancel" |
//                   "vm_wait_cancel" (reports one running VM, "u-view", then waits for the cancel)}
class Test_Executor : public Job_Executor_T<Test_Source, Test_Options, Job_Event_Handler> {
public:
  explicit Test_Executor(Job& job) : Job_Executor_T(job) {}

  // Picks its behaviour from the options' "mode" string. The result is true only for "succeed",
  // and "throw" leaves by exception. Every other mode ends at the final return false, including an
  // unknown one such as "fail" and an empty one.
  bool execute_i(const Job::Action_Options*) override
  {
    std::string mode;
    // When the options are not an object, or have no string "mode", mode stays empty and no branch
    // below matches.
    if (opts_->value().type() == json_spirit::obj_type)
      json_spirit::object_get(opts_->value().get_obj(), "mode", mode);
    if (mode == "succeed") {
      json_spirit::Object result;
      // The result is stored under the name "test" and carries the source's id, so a caller can
      // see which source the job ran on.
      result["source_id"] = src_->id();
      job_.set_result("test", result);
      write_job_alert(&job_, 7, 2, 0, json_spirit::Value(), 1);
      return true;
    }
    if (mode == "throw")
      throw std::runtime_error("the test executor threw");
    if (mode == "fail_alert") {
      json_spirit::Array vm;
      vm.push_back(json_spirit::Value("vm-x"));
      // The first alert carries a one-element array naming "vm-x". The second alert is the same
      // one that "succeed" writes, but here the job then reports failure.
      write_job_alert(&job_, 7, 12, 0, json_spirit::Value(vm), 1);
      write_job_alert(&job_, 7, 2, 0, json_spirit::Value(), 1);
      return false;
    }
    if (mode == "fail_logged") {
      // An executor that gives up before any alert, as for a pool the host does not know.
      ACE_ERROR((LM_WARNING, "A warning does not name the failure.\n"));
      // Both error lines are logged without any alert, so whatever names the failure must come
      // from the log alone.
      ACE_ERROR((LM_ERROR, "The storage pool p-9 of the job is not in the host settings.\n"));
      ACE_ERROR((LM_ERROR, "Failed to resolve options from backup job.\n"));
      return false;
    }
    if (mode == "vm_wait_cancel") {
      std::vector<VM_Job_Progress> vms(1);
      vms[0].uuid = "u-view";
      vms[0].name = "vm-view";
      vms[0].state = VM_Job_Progress::STATE_RUNNING;
      // This reports the single VM as running through a handler bound to this job, before the wait
      // below starts.
      Job_Event_Handler(job_).handle_vm_progress(vms, JOB_STATE_RUNNING, false);
    }
    if (mode == "wait_cancel" || mode == "vm_wait_cancel") {
      // The wait is bounded at 600 rounds of at most 100 ms, about 60 s, so a cancel that never
      // arrives cannot hang the test. act_.state is checked before each round.
      for (int i = 0; i < 600 && act_.state != JOB_STATE_CANCELING; ++i) {
        const ACE_Time_Value wait(0, 100 * 1000);
        job_.state_event().wait(&wait, 0);
      }
    }
    // Cancelled waits and unknown modes both report failure.
    return false;
  }
};

using Test_Job = Controllable_Job_T<Test_Executor>;
using Test_Job_Creator = Default_Job_Creator_T<Test_Job, Test_Job>;
using Creator_Base = Object_Creator_T<YAJL_Handler>;

class Test_Echo_Handler : public JSON_RPC_Thread_Handler {
protected:
  // The answer always echoes the request's params. The "query" member is added only when the
  // host's global call to "fusioncompute.query" with the same params succeeds, so its absence
  // shows that the call failed.
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override
  {
    JSON_RPC_Response response(*obj);
    json_spirit::Object result;
    result["params"] = obj->params;
    json_spirit::Value account;
    if (global_json_rpc("fusioncompute.query", obj->params, -1, account, json_spirit::null_type,
                        -1))
      result["query"] = account;
    response.result = result;
    return channel->send(response);
  }
};

void gobble_creator(void* p)
{
  // A null pointer is ignored. Otherwise the creator is cast back to Creator_Base and given fini()
  // before it is deleted.
  if (p == nullptr)
    return;
  Creator_Base* const c = service_object_cast<Creator_Base>(p);
  c->fini();
  delete c;
}

} // namespace

FUSIONCOMPUTE_EXPORT void _gobble_Test_Job_Creator(void* p)
{
  // Each exported _make_ function below is paired with a _gobble_ function, which is passed to
  // make_service_object as the way to dispose of that object.
  gobble_service_object<Job_Creator>(p);
}

FUSIONCOMPUTE_EXPORT Job_Creator* _make_Test_Job_Creator(Job_Creator_Exterminator* gobbler)
{
  return make_service_object<Test_Job_Creator, Job_Creator>(gobbler, &_gobble_Test_Job_Creator);
}

// Both parser creators share gobble_creator because both are made as Creator_Base.
FUSIONCOMPUTE_EXPORT void _gobble_Test_Options_Parser_Creator(void* p) { gobble_creator(p); }

FUSIONCOMPUTE_EXPORT Creator_Base* _make_Test_Options_Parser_Creator(
    Object_Creator_Exterminator* gobbler)
{
  // Creates Job_JSON_Parser objects for Test_Options, the options type that Test_Executor reads.
  return make_service_object<Object_Creator_Impl_T<Creator_Base, Job_JSON_Parser<Test_Options>>,
                             Creator_Base>(gobbler, &_gobble_Test_Options_Parser_Creator);
}

FUSIONCOMPUTE_EXPORT void _gobble_Test_Source_Parser_Creator(void* p) { gobble_creator(p); }

FUSIONCOMPUTE_EXPORT Creator_Base* _make_Test_Source_Parser_Creator(
    Object_Creator_Exterminator* gobbler)
{
  // Creates Job_Source_Parser objects for Test_Source, the source type whose id the "succeed" mode
  // reports.
  return make_service_object<Object_Creator_Impl_T<Creator_Base, Job_Source_Parser<Test_Source>>,
                             Creator_Base>(gobbler, &_gobble_Test_Source_Parser_Creator);
}

FUSIONCOMPUTE_EXPORT void _gobble_Test_Echo_Handler(void* p)
{
  gobble_service_object<JSON_RPC_Handler>(p);
}

FUSIONCOMPUTE_EXPORT JSON_RPC_Handler* _make_Test_Echo_Handler(JSON_RPC_Handler_Exterminator* gobbler)
{
  // Exports the echo handler so that the host's settings can bind a method to it.
  return make_service_object<Test_Echo_Handler, JSON_RPC_Handler>(gobbler,
                                                                  &_gobble_Test_Echo_Handler);
}
