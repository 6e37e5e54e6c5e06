// The agent host: loads plug-ins from a svc.conf and drives them from the command line.
// docs/host.md describes the commands, settings and files.
#include "host/core/agent_host.h"
#include "host/core/progress_view.h"
#include "host/core/service_loader.h"
#include "platform/host/host_settings.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"
#include "platform/runtime/log_line.h"
#include "platform/job/job_types.h"

#include <ace/Log_Msg.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const char usage_text[] =
    "usage: agent_host [--settings FILE] [--svc-conf FILE] COMMAND [ARGS]\n"
    "commands:\n"
    "  run-job DEFINITION_FILE     run a job to its end; exit 0 only when it succeeded\n"
    "                              (Ctrl-C stops the job)\n"
    "  cancel-job DEFINITION_ID    ask the running job of a definition to cancel\n"
    "  rpc TARGET [PARAMS_JSON]    send one JSON-RPC request to a loaded handler (a service\n"
    "                              name or a method of the settings' \"rpc_methods\") and print\n"
    "                              the answer; exit 0 for a result, 1 for an error\n"
    "  instances                   print the instances of the loaded instance handlers\n"
    "  services                    print the names of the loaded services\n";

enum Exit_Code { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

std::atomic<bool> stop_signal{false};

extern "C" void on_stop_signal(int)
{
  stop_signal = true;
}

int fail(int code, const std::string& message)
{
  std::fprintf(stderr, "agent_host: %s\n", message.c_str());
  return code;
}

void print_json(const json_spirit::Value& v)
{
  const json_spirit::JSON_Dump text(v);  // secure strings stay masked
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

struct Loaded {
  Service_Loader loader;
  Agent_Host host{loader};
};

int load_services(Loaded& l)
{
  const std::string conf = Host_Settings::instance().get().svc_conf;
  std::string error;
  if (l.loader.open(conf, error) != 0)
    return fail(EXIT_USAGE, error);
  return EXIT_OK;
}

int run_job(const std::vector<std::string>& args)
{
  if (args.size() != 1)
    return fail(EXIT_USAGE, "run-job takes one definition file");
  Loaded l;
  if (const int rc = load_services(l))
    return rc;
  std::string error;
  Job_Definition_var def;
  if (l.host.load_definition(args[0], def, error) != 0)
    return fail(EXIT_USAGE, args[0] + ": " + error);
  ACE_Intrusive_Auto_Ptr<Job> job = l.host.create_job(def, error);
  if (!job)
    return fail(EXIT_USAGE, error);

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Live progress only for a person at a terminal; the table at the end always.
  Progress_View view(*job, stdout, ::isatty(STDOUT_FILENO) == 1);
  const Job_Outcome outcome = Agent_Host::run_job(
      *job, [] { return stop_signal.load(); }, ACE_Time_Value(0, 200 * 1000),
      [&view] { view.poll(); });
  view.finish();

  json_spirit::Object summary;
  summary["job"] = def->id();
  summary["outcome"] = job_outcome_to_string(outcome);
  summary["state"] = job_state_to_string(job->state());
  summary["message"] = job->activity_message();
  summary["result"] = job->result().to_json();
  json_spirit::Array alerts;
  for (const Job_Alert& a : job->alerts()) {
    json_spirit::Object o;
    o["level"] = a.level;
    o["code"] = a.code;
    o["flags"] = a.flags;
    o["params"] = a.params;
    alerts.push_back(std::move(o));
  }
  summary["alerts"] = std::move(alerts);
  print_json(summary);
  job = ACE_Intrusive_Auto_Ptr<Job>();
  return outcome == JOB_OUTCOME_SUCCEEDED ? EXIT_OK : EXIT_FAILED;
}

int cancel_job(const std::vector<std::string>& args)
{
  if (args.size() != 1)
    return fail(EXIT_USAGE, "cancel-job takes one definition id");
  std::string error;
  if (request_job_cancel(args[0], error) != 0)
    return fail(EXIT_FAILED, args[0] + ": " + error);
  std::printf("cancel requested for job %s\n", args[0].c_str());
  return EXIT_OK;
}

int rpc(const std::vector<std::string>& args)
{
  if (args.empty() || args.size() > 2)
    return fail(EXIT_USAGE, "rpc takes a target and optional JSON params");
  json_spirit::Value params = json_spirit::Object();
  std::string error;
  if (args.size() == 2 && !json_spirit::read(args[1], params, &error))
    return fail(EXIT_USAGE, "the params are not JSON: " + error);
  Loaded l;
  if (const int rc = load_services(l))
    return rc;
  JSON_RPC_Object answer;
  if (l.host.call_json_rpc(args[0], params, answer, error) != 0)
    return fail(EXIT_FAILED, error);
  print_json(answer.to_json());
  return answer.type == JSON_RPC_Object::TYPE_RESPONSE ? EXIT_OK : EXIT_FAILED;
}

int instances(const std::vector<std::string>& args)
{
  if (!args.empty())
    return fail(EXIT_USAGE, "instances takes no arguments");
  Loaded l;
  if (const int rc = load_services(l))
    return rc;
  Instance_Handler::instances_type found;
  const int rc = l.host.probe_instances(found);
  json_spirit::Array out;
  for (const auto& i : found) {
    json_spirit::Object o;
    o["type"] = i.second->type;
    o["name"] = i.second->name;
    o["uuid"] = i.second->uuid;
    o["options"] = i.second->options;
    out.push_back(std::move(o));
  }
  print_json(out);
  return rc == 0 ? EXIT_OK : EXIT_FAILED;
}

int services(const std::vector<std::string>& args)
{
  if (!args.empty())
    return fail(EXIT_USAGE, "services takes no arguments");
  Loaded l;
  if (const int rc = load_services(l))
    return rc;
  for (const std::string& name : l.loader.names())
    std::printf("%s\n", name.c_str());
  return EXIT_OK;
}

} // namespace

int main(int argc, char* argv[])
{
  // Log values from outside (names, peers' answers) can carry CR, LF and escapes.
  Line_Log_Backend log_backend(STDERR_FILENO);
  std::string settings_file;
  std::string svc_conf;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string opt = argv[i];
    if ((opt == "--settings" || opt == "--svc-conf") && i + 1 < argc) {
      (opt == "--settings" ? settings_file : svc_conf) = argv[++i];
    } else if (opt == "--help") {
      std::fputs(usage_text, stdout);
      return EXIT_OK;
    } else {
      std::fputs(usage_text, stderr);
      return EXIT_USAGE;
    }
  }
  if (i >= argc) {
    std::fputs(usage_text, stderr);
    return EXIT_USAGE;
  }
  const std::string command = argv[i];
  const std::vector<std::string> args(argv + i + 1, argv + argc);

  std::string error;
  if (Host_Settings::instance().load(settings_file, error) != 0)
    return fail(EXIT_USAGE, error);
  if (!svc_conf.empty()) {
    Host_Settings_Data data = Host_Settings::instance().get();
    data.svc_conf = svc_conf;
    Host_Settings::instance().set(data);
  }
  register_host_methods();

  int rc = EXIT_USAGE;
  if (command == "run-job")
    rc = run_job(args);
  else if (command == "cancel-job")
    rc = cancel_job(args);
  else if (command == "rpc")
    rc = rpc(args);
  else if (command == "instances")
    rc = instances(args);
  else if (command == "services")
    rc = services(args);
  else
    std::fputs(usage_text, stderr);
  unregister_host_methods();
  return rc;
}
