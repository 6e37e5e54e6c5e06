// The agent host program driven from its command line, with a test plug-in beside the real one:
// job runs to each outcome, cancels from another process and by Ctrl-C, JSON-RPC requests,
// instances.
#include "platform/job/job_activity.h"
#include "platform/runtime/path_conf.h"
#include "platform/json/json_parser.h"
#include "testbed/fixtures/scratch_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

::testing::Environment* const scratch_root =
    ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);

std::string binary_dir()
{
  const char* const dir = std::getenv("FC_BINARY_DIR");
  return dir != nullptr ? dir : ".";
}

std::string source_dir()
{
  const char* const dir = std::getenv("FC_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

std::string root() { return testbed::Scratch_Root_Environment::dir(); }

std::string read_file(const std::string& path)
{
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of agent_host, its output kept in files.
class Host_Process {
public:
  // With `terminal`, the host runs on a pseudo-terminal of its own (util-linux's "script"), as
  // at an operator's terminal: its live view is on.
  explicit Host_Process(const std::vector<std::string>& args, const std::string& stdin_file = "",
                        bool terminal = false)
  {
    static int n = 0;
    const std::string base = root() + "/out-" + std::to_string(++n);
    out_ = base + ".out";
    err_ = base + ".err";
    std::vector<std::string> all = {binary_dir() + "/host/agent/agent_host", "--svc-conf",
                                    binary_dir() + "/tests/host/cli_svc.conf"};
    all.insert(all.end(), args.begin(), args.end());
    if (terminal) {
      std::string line;
      for (const std::string& a : all)
        line += (line.empty() ? "'" : " '") + a + "'";  // scratch paths and plain ids only
      all = {"/usr/bin/script", "-q", "-e", "-c", line, "/dev/null"};
    }
    std::vector<char*> argv;
    for (std::string& a : all)
      argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The environment, with the tests' ThreadSanitizer suppressions named last (a later
    // "suppressions=" replaces an earlier one; harmless in other builds).
    std::vector<std::string> env;
    std::string tsan = "suppressions=" + source_dir() + "/tests/tsan.supp";
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0)
        tsan = std::string(*e + 13) + ":" + tsan;
      else
        env.emplace_back(*e);
    }
    env.push_back("TSAN_OPTIONS=" + tsan);
    std::vector<char*> envp;
    for (std::string& e : env)
      envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdin_file.empty() ? "/dev/null" : stdin_file.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Host_Process()
  {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Host_Process(const Host_Process&) = delete;
  Host_Process& operator=(const Host_Process&) = delete;

  // The exit code, or -1 when the process did not end within the limit or was killed.
  int wait(int seconds = 120)
  {
    for (int i = 0; i < seconds * 50 && !done_; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        done_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return done_ ? status_ : -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  json_spirit::Value json() const
  {
    json_spirit::Value v;
    EXPECT_TRUE(json_spirit::read(out(), v)) << out() << err();
    return v;
  }

private:
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
  std::string out_;
  std::string err_;
};

int run(const std::vector<std::string>& args, std::string* out = nullptr)
{
  Host_Process p(args);
  const int rc = p.wait();
  if (out != nullptr)
    *out = p.out();
  return rc;
}

std::string write_definition(const std::string& id, const std::string& mode,
                             bool with_source = true)
{
  const std::string path = root() + "/" + id + ".json";
  std::ofstream(path) << R"({"id":")" << id << R"(","name":"cli","type":"backup",)"
                      << R"("application":"Test",)"
                      << (with_source ? R"("source":{"id":"src-9","entries":[]},)" : "")
                      << R"("options":{"mode":")" << mode << R"("}})";
  return path;
}

const json_spirit::Value& member(const json_spirit::Value& v, const char* key)
{
  static const json_spirit::Value none;
  if (v.type() != json_spirit::obj_type)
    return none;
  const json_spirit::Value* const m = json_spirit::object_get_value(v.get_obj(), key);
  return m != nullptr ? *m : none;
}

class Host_Cli_Test : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    const std::string settings = root() + "/host.json";
    std::ofstream(settings) << R"({
      "instances": {"inst-1": {"host": "vrm.example", "username": "admin", "password": "x"}},
      "rpc_methods": {"test.echo": "Test_Echo_Handler"}
    })";
    ::setenv("FC_HOST_SETTINGS", settings.c_str(), 1);
  }

  // Waits until the job of `def_id` runs, as the activity file shows.
  static bool wait_running(const std::string& def_id)
  {
    for (int i = 0; i < 3000; ++i) {
      Job_Activity_Map act;
      if (act.open(def_id, JOB_DEFINITION_NONE, false) == 0 && act->state == JOB_STATE_RUNNING)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(Host_Cli_Test, RunJobExitsZeroOnlyWhenTheJobSucceeded)
{
  struct Case {
    const char* mode;
    bool with_source;
    int exit_code;
    const char* outcome;
    const char* state;
    const char* in_log;
  };
  const Case cases[] = {
      {"succeed", true, 0, "succeeded", "completed", "Job cli(cli-succeed) succeeded."},
      {"fail", true, 1, "failed", "error", "Job cli(cli-fail) failed, code -1."},
      {"throw", true, 1, "failed", "error", "run failed with an exception: the test executor threw"},
      // The first alert and its VM name the failure.
      {"fail_alert", true, 1, "failed", "error",
       "Job cli(cli-fail_alert) failed, code -1: The job failed: Failed to stop the VM (VM vm-x)."},
      // Without an alert, the first error the job's run logged names the failure.
      {"fail_logged", true, 1, "failed", "error",
       "Job cli(cli-fail_logged) failed, code -1: The job failed: The storage pool p-9 of the "
       "job is not in the host settings."},
  };
  for (const Case& c : cases) {
    const std::string id = std::string("cli-") + (c.with_source ? c.mode : "nosource");
    SCOPED_TRACE(id);
    Host_Process p({"run-job", write_definition(id, c.mode, c.with_source)});
    EXPECT_EQ(p.wait(), c.exit_code) << p.err();
    const json_spirit::Value summary = p.json();
    EXPECT_EQ(member(summary, "outcome"), json_spirit::Value(c.outcome));
    EXPECT_EQ(member(summary, "state"), json_spirit::Value(c.state));
    EXPECT_NE(p.err().find(c.in_log), std::string::npos) << p.err();
    if (std::string(c.mode) == "fail_alert") {
      EXPECT_EQ(member(summary, "message"),
                json_spirit::Value("The job failed: Failed to stop the VM (VM vm-x)."));
    }
    if (std::string(c.mode) == "fail_logged") {
      EXPECT_EQ(member(summary, "message"),
                json_spirit::Value("The job failed: The storage pool p-9 of the job is not in "
                                   "the host settings."));
    }
  }
  // What the succeeded run left.
  Host_Process p({"run-job", write_definition("cli-result", "succeed")});
  ASSERT_EQ(p.wait(), 0) << p.err();
  const json_spirit::Value summary = p.json();
  EXPECT_EQ(member(member(member(member(summary, "result"), "values"), "test"), "source_id"),
            json_spirit::Value("src-9"));
  json_spirit::Value alerts;
  ASSERT_TRUE(json_spirit::read(R"([{"level":7,"code":2,"flags":0,"params":null}])", alerts));
  EXPECT_EQ(member(summary, "alerts"), alerts);
}

TEST_F(Host_Cli_Test, CancelJobFromAnotherProcess)
{
  const std::string id = "cli-cancel";
  Host_Process job({"run-job", write_definition(id, "wait_cancel")});
  ASSERT_TRUE(wait_running(id)) << job.err();
  std::string out;
  EXPECT_EQ(run({"cancel-job", id}, &out), 0);
  EXPECT_EQ(out, "cancel requested for job cli-cancel\n");
  EXPECT_EQ(job.wait(), 1) << job.err();
  EXPECT_EQ(member(job.json(), "outcome"), json_spirit::Value("canceled"));
  // Nothing runs any more: a second cancel is refused.
  EXPECT_EQ(run({"cancel-job", id}), 1);
  EXPECT_EQ(run({"cancel-job", "never-defined"}), 1);
}

// At a terminal, run-job shows each VM's progress file, which lies below the state folder where
// others may write: a FIFO there must not hold the view, nor keep a cancel from ending the run.
TEST_F(Host_Cli_Test, AFifoAsAProgressFileDoesNotHoldRunJobAtATerminal)
{
  const std::string id = "cli-fifo-view";
  const std::string folder = expand_fixed_path(("/var/opt/varnel/orbane3/$COMPONENT/act/fusioncompute/" + id).c_str());
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder + "/u-view").c_str(), 0640), 0);
  Host_Process job({"run-job", write_definition(id, "vm_wait_cancel")}, "", true);
  ASSERT_TRUE(wait_running(id)) << job.out();
  // A view that opened the FIFO waits there; a second of polls shows whether it does.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(run({"cancel-job", id}), 0);
  const int rc = job.wait(30);  // a hang guard only
  if (rc == -1) {
    // Release a view that waits for a writer, so that the test ends.
    const int w = ::open((folder + "/u-view").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0)
      ::close(w);
  }
  EXPECT_EQ(rc, 1) << "run-job did not end after the cancel\n" << job.out();
  EXPECT_NE(job.out().find("vm-view"), std::string::npos) << "the view was not live\n" << job.out();
}

// One run of a definition at a time; a cancel reaches only a job that some process runs, even
// when a host that died left "running" in the activity.
TEST_F(Host_Cli_Test, OneRunOfADefinitionAtATimeAndCancelOnlyWhatRuns)
{
  const std::string id = "cli-twice";
  const std::string def = write_definition(id, "wait_cancel");
  Host_Process first({"run-job", def});
  ASSERT_TRUE(wait_running(id)) << first.err();
  Host_Process second({"run-job", def});
  EXPECT_EQ(second.wait(), 1) << second.err();
  EXPECT_NE(second.err().find("job cli-twice is already running in another process"),
            std::string::npos)
      << second.err();
  // Refused like any failed run: the summary, the last line on stdout, says why.
  const json_spirit::Value refused = second.json();
  EXPECT_EQ(member(refused, "job"), json_spirit::Value(id)) << second.out();
  EXPECT_EQ(member(refused, "outcome"), json_spirit::Value("failed")) << second.out();
  EXPECT_EQ(member(refused, "message"),
            json_spirit::Value("job cli-twice is already running in another process"))
      << second.out();
  EXPECT_EQ(member(refused, "alerts"), json_spirit::Value(json_spirit::Array())) << second.out();
  // The running job is not touched by the refused run.
  EXPECT_TRUE(wait_running(id));
  EXPECT_EQ(run({"cancel-job", id}), 0);
  EXPECT_EQ(first.wait(), 1) << first.err();
  EXPECT_EQ(member(first.json(), "outcome"), json_spirit::Value("canceled"));

  // What a killed host leaves: the state word says running, yet no process holds the job.
  const std::string stale = "cli-stale";
  {
    Job_Activity_Map act;
    ASSERT_EQ(act.open(stale, JOB_DEFINITION_BACKUP, true), 0);
    act->state = JOB_STATE_RUNNING;
    ASSERT_EQ(act.sync(), 0);
  }
  Host_Process cancel({"cancel-job", stale});
  EXPECT_EQ(cancel.wait(), 1);
  EXPECT_EQ(cancel.out(), "");
  EXPECT_NE(cancel.err().find("no job of definition cli-stale is running"), std::string::npos)
      << cancel.err();
  // The next run is not held back by the stale word.
  EXPECT_EQ(run({"run-job", write_definition(stale, "succeed")}), 0);
}

TEST_F(Host_Cli_Test, CtrlCStopsTheJob)
{
  const std::string id = "cli-interrupt";
  Host_Process job({"run-job", write_definition(id, "wait_cancel")});
  ASSERT_TRUE(wait_running(id)) << job.err();
  job.signal(SIGINT);
  EXPECT_EQ(job.wait(), 1) << job.err();
  EXPECT_EQ(member(job.json(), "outcome"), json_spirit::Value("canceled"));
  EXPECT_NE(job.err().find("Job cli(cli-interrupt) canceled."), std::string::npos);
}

TEST_F(Host_Cli_Test, RpcSendsOneRequestToALoadedHandler)
{
  for (const char* target : {"Test_Echo_Handler", "test.echo"}) {
    SCOPED_TRACE(target);
    Host_Process p({"rpc", target, R"({"uuid":"inst-1"})"});
    ASSERT_EQ(p.wait(), 0) << p.err();
    const json_spirit::Value answer = p.json();
    const json_spirit::Value& result = member(answer, "result");
    EXPECT_EQ(member(member(result, "params"), "uuid"), json_spirit::Value("inst-1"));
    // The host answered the plug-in's "fusioncompute.query" from its settings.
    EXPECT_EQ(member(member(result, "query"), "host"), json_spirit::Value("vrm.example"));
  }
  EXPECT_EQ(run({"rpc", "No_Such_Handler", "{}"}), 1);
  EXPECT_EQ(run({"rpc", "Test_Echo_Handler", "{not json"}), 2);
}

// The params may come from a file or standard input, so that no secret stands in the process
// list; a file may begin with a UTF-8 byte-order mark.
TEST_F(Host_Cli_Test, RpcReadsItsParamsFromAFileOrStandardInput)
{
  const std::string file = root() + "/params.json";
  std::ofstream(file) << R"({"uuid":"inst-1","password":"from-a-file"})";
  const std::string bom_file = root() + "/params-bom.json";
  std::ofstream(bom_file, std::ios::binary) << "\xEF\xBB\xBF" << R"({"uuid":"inst-1"})";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* stdin_text;  // null: /dev/null
    int exit_code;
    const char* uuid;        // the params' "uuid" in the echo
  };
  const Case cases[] = {
      {"a file", {"rpc", "test.echo", "@" + file}, nullptr, 0, "inst-1"},
      {"a file with a byte-order mark", {"rpc", "test.echo", "@" + bom_file}, nullptr, 0, "inst-1"},
      {"standard input", {"rpc", "test.echo", "-"}, R"({"uuid":"from-stdin"})", 0, "from-stdin"},
      {"a missing file", {"rpc", "test.echo", "@" + root() + "/none.json"}, nullptr, 2, nullptr},
      {"a folder", {"rpc", "test.echo", "@" + root()}, nullptr, 2, nullptr},
      {"standard input not JSON", {"rpc", "test.echo", "-"}, "{", 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = root() + "/stdin.txt";
    std::ofstream(in) << (c.stdin_text != nullptr ? c.stdin_text : "");
    Host_Process p(c.args, in);
    ASSERT_EQ(p.wait(), c.exit_code) << p.err();
    if (c.uuid == nullptr) {
      EXPECT_NE(p.err().find("agent_host: "), std::string::npos) << p.err();
      continue;
    }
    const json_spirit::Value answer = p.json();
    EXPECT_EQ(member(member(member(answer, "result"), "params"), "uuid"), json_spirit::Value(c.uuid));
  }
}

// Mistakes a person makes on the command line end in one clear line and exit code 2, never in
// a job that fails later or an internal check message.
TEST_F(Host_Cli_Test, UserMistakesAreUsageErrors)
{
  const std::string no_source = root() + "/no-source.json";
  std::ofstream(no_source) << R"({"id":"cli-nosource","type":"backup","application":"Test",)"
                           << R"("options":{"mode":"succeed"}})";
  const std::string no_options = root() + "/no-options.json";
  std::ofstream(no_options) << R"({"id":"cli-noopts","type":"backup","application":"Test",)"
                            << R"("source":{"id":"s","entries":[]}})";
  const std::string typed = root() + "/source-typed.json";
  std::ofstream(typed) << R"({"id":"cli-typed","type":"backup","application":"Test",)"
                       << R"("source":"src-1","options":{"mode":"succeed"}})";
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"run-job", no_source}, "the definition has no \"source\""},
      {{"run-job", no_options}, "the definition has no \"options\""},
      {{"run-job", typed}, "\"source\" is not a JSON object"},
      {{"run-job", root()}, "not a file; run-job takes a job definition file"},
      {{"run-job", root() + "/missing.json"}, "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Host_Process p(c.args);
    EXPECT_EQ(p.wait(), 2) << p.err();
    EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("Unexpected error"), std::string::npos) << p.err();
    EXPECT_EQ(p.out(), "");
  }
  // A definition that an editor began with a byte-order mark runs.
  const std::string bom = root() + "/bom.json";
  std::ofstream(bom, std::ios::binary)
      << "\xEF\xBB\xBF" << R"({"id":"cli-bom","type":"backup","application":"Test",)"
      << R"("source":{"id":"s","entries":[]},"options":{"mode":"succeed"}})";
  EXPECT_EQ(run({"run-job", bom}), 0);
}

// Every program the documentation names answers --help with its usage on stdout and exit 0; the
// scripts among them run as written, by their own name (their checkout is executable).
TEST(Program_Help, EveryProgramPrintsItsUsage)
{
  struct Case {
    bool built;           // below the build folder, else below the source folder
    const char* program;
    const char* args;
    const char* usage;    // how the usage begins
  };
  const Case cases[] = {
      {true, "host/agent/agent_host", "--help", "usage: agent_host "},
      {true, "host/agent/agent_host", "run-job --help", "usage: agent_host "},
      {true, "host/agent/agent_host", "rpc --help", "usage: agent_host "},
      {true, "host/starter/starter", "--help", "usage: starter "},
      {true, "testbed/crypt_tool/fc_encrypt", "--help", "usage: fc_encrypt "},
      {true, "testbed/demo/fc_main_job", "--help", "usage: fc_main_job "},
      {true, "testbed/vbs_fake/vbs_fake", "--help", "usage: vbs_fake "},
      {false, "testbed/vrm_sim/vrm_sim.py", "--help", "usage: vrm_sim.py "},
      {false, "testbed/backupd_fake/backupd_fake.py", "--help", "usage: backupd_fake.py "},
  };
  for (const Case& c : cases) {
    const std::string command =
        (c.built ? binary_dir() : source_dir()) + "/" + c.program + " " + c.args + " 2>/dev/null";
    SCOPED_TRACE(command);
    std::FILE* const p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
      out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out.rfind(c.usage, 0), 0u) << out;
  }
}

TEST_F(Host_Cli_Test, InstancesAndUsage)
{
  std::string out;
  ASSERT_EQ(run({"instances"}, &out), 0);
  json_spirit::Value expected;
  ASSERT_TRUE(json_spirit::read(
      R"([{"name":"FusionCompute_Proxy","options":{"is_proxy":true},"type":"fusioncompute","uuid":""}])",
      expected));
  json_spirit::Value got;
  ASSERT_TRUE(json_spirit::read(out, got)) << out;
  EXPECT_EQ(got, expected);

  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"no-such-command"}), 2);
  EXPECT_EQ(run({"run-job", root() + "/missing.json"}), 2);
  EXPECT_EQ(run({"--svc-conf", "/nonexistent/svc.conf", "services"}), 2);
}

} // namespace
