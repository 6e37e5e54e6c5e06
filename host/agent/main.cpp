// The agent host: loads plug-ins from a svc.conf and drives them from the command line.
// docs/host.md describes the commands, settings and files.
#include "host/core/agent_host.h"
#include "host/core/progress_view.h"
#include "host/core/service_loader.h"
#include "host/core/stderr_relay.h"
#include "platform/host/host_settings.h"
#include "platform/job/job_activity_lock.h"
#include "platform/job/job_types.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"
#include "platform/runtime/log_line.h"

#include <ace/Log_Msg.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char usage_text[] =
    "usage: agent_host [--settings FILE] [--svc-conf FILE] COMMAND [ARGS]\n"
    "commands:\n"
    "  run-job DEFINITION_FILE     run a job to its end; exit 0 only when it succeeded\n"
    "                              (Ctrl-C stops the job)\n"
    "  cancel-job DEFINITION_ID    ask the running job of a definition to cancel\n"
    "  rpc TARGET [PARAMS]         send one JSON-RPC request to a loaded handler (a service\n"
    "                              name or a method of the settings' \"rpc_methods\") and print\n"
    "                              the answer; exit 0 for a result, 1 for an error. PARAMS is\n"
    "                              JSON, - to read it from standard input or @FILE to read it\n"
    "                              from a file (keeps passwords out of the process list)\n"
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

// A file's text, without a leading UTF-8 byte-order mark (editors on some systems write one).
int read_text(std::istream& in, const std::string& name, std::string& text, std::string& error)
{
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read " + name;
    return -1;
  }
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
    text.erase(0, 3);
  return 0;
}

// The params of `rpc`: JSON text as given, "-" for standard input or "@FILE" for a file, so
// that a password need not stand in the process list.
int read_params(const std::string& arg, json_spirit::Value& params, std::string& error)
{
  std::string text = arg;
  if (arg == "-") {
    if (read_text(std::cin, "standard input", text, error) != 0)
      return -1;
  } else if (!arg.empty() && arg[0] == '@') {
    const std::string file = arg.substr(1);
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      error = file + " is a folder, not a file of params";
      return -1;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      error = "cannot read " + file + ": " + std::strerror(errno);
      return -1;
    }
    if (read_text(in, file, text, error) != 0)
      return -1;
  }
  std::string why;
  if (!json_spirit::read(text, params, &why)) {
    error = "the params are not JSON: " + why;
    return -1;
  }
  return 0;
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

// The last line run-job prints: how the run of a definition ended, and why.
json_spirit::Object run_summary(const std::string& def_id, Job_Outcome outcome, Job_State state,
                                const std::string& message, const Job_Result& result,
                                const std::vector<Job_Alert>& job_alerts)
{
  json_spirit::Object summary;
  summary["job"] = def_id;
  summary["outcome"] = job_outcome_to_string(outcome);
  summary["state"] = job_state_to_string(state);
  summary["message"] = message;
  summary["result"] = result.to_json();
  json_spirit::Array alerts;
  for (const Job_Alert& a : job_alerts) {
    json_spirit::Object o;
    o["level"] = a.level;
    o["code"] = a.code;
    o["flags"] = a.flags;
    o["params"] = a.params;
    alerts.push_back(std::move(o));
  }
  summary["alerts"] = std::move(alerts);
  return summary;
}

int run_job(const std::vector<std::string>& args)
{
  if (args.size() != 1)
    return fail(EXIT_USAGE, "run-job takes one definition file");
  struct stat st;
  if (::stat(args[0].c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(EXIT_USAGE, args[0] + ": not a file; run-job takes a job definition file");
  Loaded l;
  if (const int rc = load_services(l))
    return rc;
  std::string error;
  Job_Definition_var def;
  if (l.host.load_definition(args[0], def, error) != 0)
    return fail(EXIT_USAGE, args[0] + ": " + error);
  // A job runs what its source names with its options: a definition without them is the
  // user's mistake, not the job's failure.
  if (!def->source)
    return fail(EXIT_USAGE, args[0] + ": the definition has no \"source\"");
  if (!def->options)
    return fail(EXIT_USAGE, args[0] + ": the definition has no \"options\"");
  // Held until this process ends: one run of a definition at a time, and cancel-job knows it.
  // A run refused here is a failed run of the definition: its summary says why, as any other.
  Job_Activity_Lock running;
  if (running.acquire(def->id(), error) != 0) {
    fail(EXIT_FAILED, error);
    print_json(run_summary(def->id(), JOB_OUTCOME_FAILED, JOB_STATE_ERROR, error, Job_Result(),
                           std::vector<Job_Alert>()));
    return EXIT_FAILED;
  }
  ACE_Intrusive_Auto_Ptr<Job> job = l.host.create_job(def, error);
  if (!job)
    return fail(EXIT_USAGE, error);

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Live progress only for a person at a terminal; the table at the end always.
  const bool live = ::isatty(STDOUT_FILENO) == 1;
  Progress_View view(*job, stdout, live);
  // Log lines on the same terminal go above the redrawn block, never under its erase.
  Stderr_Relay relay;
  if (live && ::isatty(STDERR_FILENO) == 1 &&
      relay.start(STDERR_FILENO, [&view, &relay](const std::string& text) {
        view.above(text, relay.original_fd());
      }) != 0)
    ACE_ERROR((LM_WARNING, "Log lines may be overdrawn by the progress display: %m\n"));
  const Job_Outcome outcome = Agent_Host::run_job(
      *job, [] { return stop_signal.load(); }, ACE_Time_Value(0, 200 * 1000),
      [&view] { view.poll(); });
  relay.stop();
  view.finish();

  print_json(run_summary(def->id(), outcome, job->state(), job->activity_message(),
                         job->result(), job->alerts()));
  job = ACE_Intrusive_Auto_Ptr<Job>();
  return outcome == JOB_OUTCOME_SUCCEEDED ? EXIT_OK : EXIT_FAILED;
}

int cancel_job(const std::vector<std::string>& args)
{
  if (args.size() != 1)
    return fail(EXIT_USAGE, "cancel-job takes one definition id");
  std::string error;
  // A state word that says "running" proves nothing when no process holds the job any more.
  if (!Job_Activity_Lock::held(args[0]))
    return fail(EXIT_FAILED, "no job of definition " + args[0] + " is running");
  if (request_job_cancel(args[0], error) != 0)
    return fail(EXIT_FAILED, args[0] + ": " + error);
  std::printf("cancel requested for job %s\n", args[0].c_str());
  return EXIT_OK;
}

int rpc(const std::vector<std::string>& args)
{
  if (args.empty() || args.size() > 2)
    return fail(EXIT_USAGE, "rpc takes a target and optional params (JSON, - or @FILE)");
  json_spirit::Value params = json_spirit::Object();
  std::string error;
  if (args.size() == 2 && read_params(args[1], params, error) != 0)
    return fail(EXIT_USAGE, error);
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
  // A write past the file-size limit (ulimit -f) fails with EFBIG and the job says so, instead
  // of the process ending without a word. Not left to the parent: whoever starts the host.
  if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
    return fail(EXIT_USAGE, std::string("cannot ignore SIGXFSZ: ") + std::strerror(errno));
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
  if (args.size() == 1 && args[0] == "--help") {
    std::fputs(usage_text, stdout);
    return EXIT_OK;
  }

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
