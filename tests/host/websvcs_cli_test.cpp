// The three requests sent by the agent_host program itself (`agent_host rpc METHOD PARAMS`), with
// the methods bound in its settings file, as docs/host.md shows them.
#include "websvcs_fixture.h"

#include "platform/json/json_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// environ is passed to posix_spawn, so the child inherits FC_ROOT_DIR and the TLS variables that
// the fixture and this test set.
extern char** environ;

namespace websvcs_test {
namespace {

struct Host_Run {
  // -1 covers three cases: the spawn failed, the host did not end in time, or it ended by a
  // signal.
  int exit_code = -1;
  std::string out;
};

// Runs agent_host with these arguments; the exit code is -1 when it did not end in time.
Host_Run run_host(const std::vector<std::string>& args, const std::string& out_file)
{
  std::vector<std::string> all = {binary_dir() + "/host/agent/agent_host"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The argv pointers point into `all`, which must stay alive until posix_spawn returns. &a[0]
  // gives the non-const char* that argv needs.
  for (std::string& a : all)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdout goes to out_file, truncated on each run, and stderr is discarded, so `out` holds only
  // what the host printed to stdout.
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  Host_Run run;
  // A failed spawn returns at once with exit code -1 and empty output. The test then fails only
  // through its own expectations.
  if (rc != 0)
    return run;
  // A hang guard only: a request against the local simulator takes a fraction of this.
  for (int i = 0; i < 120 * 50; ++i) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      // A child that was killed by a signal also reports -1.
      run.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      std::ifstream in(out_file);
      std::ostringstream s;
      s << in.rdbuf();
      run.out = s.str();
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ADD_FAILURE() << "agent_host hangs";
  return run;
}

using Websvcs_Cli_Test = Websvcs_Test;

// Each case runs a fresh agent_host process. The process reads its method bindings from the
// settings file written here and loads the plug-in from svc.conf.
TEST_F(Websvcs_Cli_Test, AgentHostRpcCallsEachMethodAsTheBackupServerWould)
{
  const std::string dir = ::testing::TempDir();
  const std::string settings_file = dir + "websvcs_host.json";
  {
    json_spirit::Object settings;
    settings["instances"] = json_spirit::Object{{"inst-1", account(PASSWORD)}};
    settings["rpc_methods"] = json_spirit::Object{
        {LIST, "JSON_RPC_FusionCompute_List_Handler"},
        {SCAN, "JSON_RPC_FusionCompute_Scan_Storages_Handler"},
        {TEST, "JSON_RPC_FusionCompute_Test_Handler"}};
    // The file must be complete before the first run; the temporary stream flushes and closes at
    // the end of this statement.
    std::ofstream(settings_file) << dump(settings);
  }
  // The spawned host inherits this root directory. It is removed from the environment again after
  // the loop.
  ASSERT_EQ(::setenv("FC_ROOT_DIR", dir.c_str(), 1), 0);
  const std::string test_params = dump(account(PASSWORD));
  // The documented way for params that hold a password: a file, not the command line.
  const std::string params_file = dir + "websvcs_test_params.json";
  std::ofstream(params_file) << test_params;

  struct Case {
    const char* method;
    std::string params;
    int exit_code;
    const char* answer_part;
  } const cases[] = {
      {LIST, R"({"uuid": "inst-1", "subtype": "inventory", "view": ""})", 0,
       R"("result":[{"has_children":true,"name":"site-a","status":"unknown","type":"Site",)"
       R"("url":"/service/sites/4F1E2D3C","urn":"urn:sites:4F1E2D3C","uuid":""}])"},
      {LIST, R"({"uuid": "inst-1", "subtype": "search", "view": "", "name": "vm"})", 0,
       R"("name":"vm1","status":"poweron","type":"VirtualMachine")"},
      {SCAN, R"({"uuid": "inst-1"})", 0,
       R"("result":{"urn:sites:4F1E2D3C":[{"name":"nfs-1","status":"NORMAL",)"
       R"("storage_type":"normal","uri":"/service/sites/4F1E2D3C/datastores/ds1",)"},
      {TEST, test_params, 0, R"("result":{"code":0,"message":""})"},
      {TEST, "@" + params_file, 0, R"("result":{"code":0,"message":""})"},
      {LIST, R"({"uuid": "inst-1", "subtype": "List", "view": ""})", 1,
       R"("error":{"code":-32602,"data":null,"message":"Invalid subtype"})"},
  };
  // The last case uses an unknown subtype. It expects exit code 1 and a JSON-RPC error -32602
  // instead of a result.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    const Host_Run run = run_host({"--settings", settings_file, "--svc-conf",
                              binary_dir() + "/host/svc.conf", "rpc", c.method, c.params},
                             dir + "websvcs_host.out");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
    EXPECT_NE(run.out.find(c.answer_part), std::string::npos) << run.out;
    // Every request sent this way is answered with id 1.
    EXPECT_NE(run.out.find(R"("id":1)"), std::string::npos) << run.out;
  }
  ::unsetenv("FC_ROOT_DIR");
}

} // namespace
} // namespace websvcs_test
