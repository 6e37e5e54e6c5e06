// One servant run through a real starter process and the test handler library.
#include "platform/host/host_settings.h"
#include "platform/json/json_dump.h"
#include "platform/servant/process_env.h"
#include "platform/servant/servant_process.h"
#include "testbed/fixtures/log_capture.h"
#include "tests/servant/servant_test_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Needed so the hand-started starter inherits this process's environment.
extern char** environ;

namespace {

using namespace servant_test;

JSON_RPC_Object request_of(const json_spirit::Object& params, int id = 1)
{
  // The default id 1 is the id the error-case test expects back.
  return JSON_RPC_Object::request(id, METHOD, params);
}

JSON_RPC_Object run(Servant& s, const json_spirit::Object& params,
                    const Servant_Process::Must_End& must_end = nullptr,
                    const Servant_Process::Limits& limits = Servant_Process::Limits())
{
  return Servant_Process::run(s, request_of(params), must_end, limits);
}

const json_spirit::Object& data_of(const JSON_RPC_Object& answer)
{
  static const json_spirit::Object none;
  // A shared empty object stands in when data is not an object, so object_get fails instead of
  // reading a wrong type.
  return answer.data.type() == json_spirit::obj_type ? answer.data.get_obj() : none;
}

class Servant_Process_Test : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(prepare(servant_, "vm-1"), 0); }
  // Any child process still parented to the test means a run did not reap its servant.
  void TearDown() override { EXPECT_EQ(children(), std::vector<int>()) << "a servant was left"; }
  Servant servant_;
};

TEST_F(Servant_Process_Test, EchoAnswerEqualsTheRequest)
{
  json_spirit::Object params;
  params["mode"] = "echo";
  params["vm_name"] = "vm-1";
  params["nested"] = json_spirit::Object{{"list", json_spirit::Array{1, "two", 3.5, nullptr}}};
  params["password"] = json_spirit::Value(json_spirit::Secure_String("vrm-pass-%s"));
  // Id 42 must come back unchanged, and the result must write out identically to the params,
  // including the nested array with null and the secure string.
  const JSON_RPC_Object answer = Servant_Process::run(servant_, request_of(params, 42), nullptr);
  ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE) << answer.errmsg;
  EXPECT_EQ(answer.id, json_spirit::Value(42));
  EXPECT_EQ(json_spirit::write(answer.result), json_spirit::write(params));
}

TEST_F(Servant_Process_Test, ServantsThatGiveNoAnswerGiveAnErrorResponse)
{
  struct Case {
    json_spirit::Object params;
    const char* message;
    const char* data_key;  // "exit_status" or "signal"
    int data_value;
  };
  // Each case pairs a way of ending without a proper answer with the message and data entry that
  // must report it.
  const std::vector<Case> cases = {
      {{{"mode", "exit"}, {"status", 0}}, "exited with status 0 without an answer", "exit_status", 0},
      {{{"mode", "exit"}, {"status", 7}}, "exited with status 7 without an answer", "exit_status", 7},
      {{{"mode", "crash"}}, "ended by signal 6 without an answer", "signal", SIGABRT},
      {{{"mode", "garbage"}}, "answered with a JSON-RPC frame that is not JSON", "exit_status", 0},
      // Refused at its header; the servant, still holding the channel open, is ended.
      {{{"mode", "oversize"}}, "over the limit", "signal", SIGTERM},
  };
  Servant_Process::Limits limits;
  // A short wait after the answer keeps the oversize case quick: its servant holds the channel
  // open and is ended with SIGTERM.
  limits.exit_after_answer = std::chrono::milliseconds(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(json_spirit::write(c.params));
    const JSON_RPC_Object answer = run(servant_, c.params, nullptr, limits);
    ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE_ERROR);
    EXPECT_EQ(answer.id, json_spirit::Value(1));
    EXPECT_EQ(answer.errnum, JSON_RPC_E_INTERNAL_ERROR);
    EXPECT_NE(answer.errmsg.find(c.message), std::string::npos) << answer.errmsg;
    // The message names the servant by the name given to prepare.
    EXPECT_NE(answer.errmsg.find("vm-1"), std::string::npos) << answer.errmsg;
    int v = -1;
    EXPECT_TRUE(json_spirit::object_get(data_of(answer), c.data_key, v));
    EXPECT_EQ(v, c.data_value);
  }
}

TEST_F(Servant_Process_Test, StarterAnswersRequestsItCannotServe)
{
  // A method no service answers.
  const JSON_RPC_Object unknown = Servant_Process::run(
      servant_, JSON_RPC_Object::request(3, "servant.nobody", json_spirit::Object()), nullptr);
  // The starter answers an unknown method itself, with the request's id 3.
  ASSERT_EQ(unknown.type, JSON_RPC_Object::TYPE_RESPONSE_ERROR);
  EXPECT_EQ(unknown.errnum, JSON_RPC_E_METHOD_NOT_FOUND);
  EXPECT_EQ(unknown.id, json_spirit::Value(3));

  // A svc.conf that does not load.
  const std::string bad = scratch() + "/bad_svc.conf";
  std::ofstream(bad) << "dynamic servant_test Service_Object * /nonexistent/lib.so:_make_X() \"\"\n";
  // reset accepts a configuration that cannot load; the failure only shows in the answer of the
  // next run.
  ASSERT_EQ(servant_.reset((binary_dir() + "/host/starter/starter").c_str(), bad.c_str(), nullptr,
                           nullptr, "vm-1"),
            0);
  const JSON_RPC_Object unloaded = run(servant_, {{"mode", "echo"}});
  ASSERT_EQ(unloaded.type, JSON_RPC_Object::TYPE_RESPONSE_ERROR);
  EXPECT_NE(unloaded.errmsg.find("services could not be loaded"), std::string::npos)
      << unloaded.errmsg;

  // A program that does not exist starts nothing.
  ASSERT_EQ(servant_.reset("no_such_starter", svc_conf().c_str(), nullptr, nullptr, "vm-1"), 0);
  const JSON_RPC_Object missing = run(servant_, {{"mode", "echo"}});
  ASSERT_EQ(missing.type, JSON_RPC_Object::TYPE_RESPONSE_ERROR);
  EXPECT_NE(missing.errmsg.find("'no_such_starter' was not found"), std::string::npos)
      << missing.errmsg;
}

TEST_F(Servant_Process_Test, EnvironmentDescriptorsAndProcessGroup)
{
  ::setenv("FC_TEST_MARK", "from-agent", 1);
  ::setenv("LD_LIBRARY_PATH", "/agent/lib::", 1);
  // A descriptor the agent opened without close-on-exec must not reach the servant.
  const std::string marker = scratch() + "/leak-marker";
  // Opened without O_CLOEXEC on purpose, so only the servant side's own descriptor handling can
  // keep it out of the servant.
  const int leak = ::open(marker.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(leak, 0);
  // Prepends to the LD_LIBRARY_PATH the servant receives. The expected value below shows the
  // prepended entries first, then "/agent/lib", with the empty entries of "/agent/lib::" dropped.
  ASSERT_TRUE(prepend_process_options_env(servant_.get_process_options(), "LD_LIBRARY_PATH",
                                          "/opt/varnel/orbane3/fusionone/lib:/opt/x/lib64"));
  const JSON_RPC_Object answer = run(servant_, {{"mode", "env"}});
  ::close(leak);
  ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("FC_TEST_MARK");
  // The cleanup above runs before the first ASSERT, so a failure still closes the descriptor and
  // restores the environment.
  ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE) << answer.errmsg;
  const json_spirit::Object& r = answer.result.get_obj();
  std::string v;
  EXPECT_TRUE(json_spirit::object_get(r, "LD_LIBRARY_PATH", v));
  EXPECT_EQ(v, "/opt/varnel/orbane3/fusionone/lib:/opt/x/lib64:/agent/lib");
  EXPECT_TRUE(json_spirit::object_get(r, "FC_ROOT_DIR", v));
  // The servant's root directory is the tests' scratch root.
  EXPECT_EQ(v, scratch());
  EXPECT_TRUE(json_spirit::object_get(r, "FC_TEST_MARK", v));
  EXPECT_EQ(v, "from-agent");

  // fds maps each descriptor number to what it points at: stdin is /dev/null, stdout and stderr
  // share one pipe, and descriptor 3 is the channel socket.
  json_spirit::Object fds;
  ASSERT_TRUE(json_spirit::object_get(r, "fds", fds));
  std::string in, out, err, channel;
  ASSERT_TRUE(json_spirit::object_get(fds, "0", in));
  ASSERT_TRUE(json_spirit::object_get(fds, "1", out));
  ASSERT_TRUE(json_spirit::object_get(fds, "2", err));
  ASSERT_TRUE(json_spirit::object_get(fds, "3", channel));
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out.rfind("pipe:", 0), 0u) << out;
  EXPECT_EQ(out, err);
  EXPECT_EQ(channel.rfind("socket:", 0), 0u) << channel;
  // No descriptor of the servant may name the marker file.
  for (const auto& fd : fds)
    EXPECT_NE(fd.second.get_str(), marker) << "descriptor " << fd.first << " leaked into the servant";

  int pid = 0, pgid = 0;
  ASSERT_TRUE(json_spirit::object_get(r, "pid", pid));
  ASSERT_TRUE(json_spirit::object_get(r, "pgid", pgid));
  // Equal pid and pgid means the servant leads a process group of its own, which is what lets a
  // whole group be signalled later.
  EXPECT_EQ(pid, pgid) << "the servant leads its own process group";
}

TEST_F(Servant_Process_Test, ServantReadsTheSettingsFileTheAgentLoaded)
{
  const std::string file = scratch() + "/agent-settings.json";
  std::ofstream(file) << R"({"host_id": "host-1"})";
  std::string error;
  ASSERT_EQ(Host_Settings::instance().load(file, error), 0) << error;
  // Two runs check that each servant is told the file again, not only the first one.
  JSON_RPC_Object first = run(servant_, {{"mode", "env"}});
  JSON_RPC_Object second = run(servant_, {{"mode", "env"}});
  // Restores default settings before any ASSERT can leave, so later tests do not see this file.
  Host_Settings::instance().set(Host_Settings_Data());
  for (const JSON_RPC_Object* answer : {&first, &second}) {
    ASSERT_EQ(answer->type, JSON_RPC_Object::TYPE_RESPONSE) << answer->errmsg;
    std::string v;
    EXPECT_TRUE(json_spirit::object_get(answer->result.get_obj(), "FC_HOST_SETTINGS", v));
    EXPECT_EQ(v, file);
  }
}

TEST_F(Servant_Process_Test, LogLinesReachTheCallbackWithTheirPriorities)
{
  auto kept = std::make_shared<Kept_Log>();
  servant_.set_log_msg_callback(kept);
  const JSON_RPC_Object answer = run(servant_, {{"mode", "log"}});
  ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE) << answer.errmsg;
  std::vector<std::pair<ACE_Log_Priority, std::string>> seen;
  // Only the servant's own lines contain "-line", so starter or agent lines are filtered out.
  for (const Kept_Log::Line& l : kept->lines())
    if (l.text.find("-line") != std::string::npos)
      seen.emplace_back(l.priority, l.text);
  const std::vector<std::pair<ACE_Log_Priority, std::string>> expected = {
      {LM_ERROR, "servant-error-line 1"},
      {LM_INFO, "servant-info-line"},
      // The record's second line arrives as its continuation: indented, never a record of its own.
      {LM_INFO, "  servant-second-line"},
      {LM_INFO, "raw-line"},
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(Servant_Process_Test, WithoutCallbackLogLinesGoToTheAgentLog)
{
  testbed::Log_Capture capture;
  const JSON_RPC_Object answer = run(servant_, {{"mode", "log"}});
  ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE) << answer.errmsg;
  // Without a callback, each line reaches the agent log prefixed with the servant's name and a
  // bracketed field, at its own priority.
  EXPECT_TRUE(capture.contains(LM_ERROR, "Servant vm-1["));
  EXPECT_TRUE(capture.contains(LM_ERROR, "]: servant-error-line 1"));
}

TEST_F(Servant_Process_Test, SecretsOfTheRequestAreNeverLogged)
{
  testbed::Log_Capture capture;
  auto kept = std::make_shared<Kept_Log>();
  servant_.set_log_msg_callback(kept);
  const std::string secret = "Vrm-Secret-4711";
  const JSON_RPC_Object answer =
      run(servant_, {{"mode", "crash"}, {"password", json_spirit::Secure_String(secret)}});
  ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE_ERROR);
  EXPECT_EQ(answer.errmsg.find(secret), std::string::npos);
  EXPECT_EQ(json_spirit::write(answer.data).find(secret), std::string::npos);
  EXPECT_EQ(capture.count(secret), 0u);
  EXPECT_FALSE(kept->contains(secret));
}

TEST_F(Servant_Process_Test, MustEndEndsTheServantAndItsGroup)
{
  Servant_Process::Limits limits;
  limits.term_to_kill = std::chrono::milliseconds(300);
  // Runs once with a servant that obeys SIGTERM and once with one that ignores it.
  for (const int ignore_term : {0, 1}) {
    SCOPED_TRACE(ignore_term ? "ignores SIGTERM" : "ends on SIGTERM");
    auto kept = std::make_shared<Kept_Log>();
    servant_.set_log_msg_callback(kept);
    // Ends the servant once it is inside its request (and has set up its signals).
    const JSON_RPC_Object answer =
        run(servant_, {{"mode", "sleep"}, {"ms", 600000}, {"ignore_term", ignore_term}},
            [&kept] { return kept->contains("sleep-started"); }, limits);
    ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE_ERROR);
    EXPECT_NE(answer.errmsg.find("was ended after its job stopped"), std::string::npos)
        << answer.errmsg;
    int sig = 0;
    EXPECT_TRUE(json_spirit::object_get(data_of(answer), "signal", sig));
    // An ignored SIGTERM is followed, after term_to_kill (300 ms), by SIGKILL.
    EXPECT_EQ(sig, ignore_term ? SIGKILL : SIGTERM);
  }
}

TEST_F(Servant_Process_Test, HelpersTheServantLeftBehindAreEnded)
{
  const JSON_RPC_Object answer = run(servant_, {{"mode", "spawn"}});
  ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE) << answer.errmsg;
  int child = 0;
  ASSERT_TRUE(json_spirit::object_get(answer.result.get_obj(), "child", child));
  ASSERT_GT(child, 0);
  // Killed with the group; its new parent reaps it in its own time.
  bool gone = false;
  // Polls every 10 ms, 3000 times, which bounds the wait at 30 s.
  for (int i = 0; i < 3000 && !gone; ++i) {
    // A zombie whose parent is no longer this process counts as gone.
    gone = process_gone(child);
    if (!gone)
      ::usleep(10 * 1000);
  }
  EXPECT_TRUE(gone) << "helper " << child << " outlived its servant (hang guard of 30 s)";
}

} // namespace

namespace {

// A starter run by hand on a socket pair, with its log pipe and exit status.
struct Hand_Run {
  // Stays -1 when the socket pair or pipe could not be made.
  int status = -1;
  std::string log;
};

// Starts the starter with `env` added, writes `sent` on its channel and keeps the channel open
// until the starter exits on its own (a hang guard kills it after a minute).
Hand_Run run_starter_with(const std::string& sent, const std::vector<std::string>& env)
{
  Hand_Run r;
  int sv[2];
  int err[2];
  // Both pairs are close-on-exec, so only what the child dup2s onto 3 and stderr survives execve.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no socket pair or pipe";
    return r;
  }
  const std::string starter = servant_test::binary_dir() + "/host/starter/starter";
  const std::string conf = servant_test::svc_conf();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e)
    envp.push_back(*e);
  for (const std::string& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The channel descriptor number must match the dup2 target in the child.
  const char* const argv[] = {starter.c_str(), "--svc-conf", conf.c_str(), "--name", "by-hand",
                              "--channel-fd", "3", nullptr};
  const pid_t pid = ::fork();
  // In the child, _exit(127) ends it if execve fails, without running the test's atexit handlers.
  if (pid == 0) {
    ::dup2(sv[1], 3);  // dup2 clears close-on-exec on the copy
    ::dup2(err[1], STDERR_FILENO);
    ::execve(starter.c_str(), const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  ::close(sv[1]);
  ::close(err[1]);
  // The parent has already closed the child's ends, so the pipe reads end of file only when the
  // starter side closes stderr.
  EXPECT_EQ(::write(sv[0], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  // Read the log until the starter closes it; the channel stays open all along.
  for (int waited_ms = 0; waited_ms < 60000;) {
    pollfd p{err[0], POLLIN, 0};
    // Only one-second timeouts count towards the 60 s limit; time spent on reads does not.
    const int ready = ::poll(&p, 1, 1000);
    if (ready == 0) {
      waited_ms += 1000;
      continue;
    }
    char buf[4096];
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    // A read of 0 bytes is end of file: the starter has closed its stderr.
    if (n <= 0)
      break;
    r.log.append(buf, static_cast<std::size_t>(n));
  }
  // The log closes as the process ends; its exit follows (bounded by a hang guard).
  pid_t done = 0;
  // Up to 6000 polls of 10 ms (60 s) before the starter is killed and reaped.
  for (int i = 0; i < 6000 && (done = ::waitpid(pid, &r.status, WNOHANG)) == 0; ++i)
    ::usleep(10000);
  if (done == 0) {
    ADD_FAILURE() << "the starter still waits";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &r.status, 0);
  }
  ::close(sv[0]);
  ::close(err[0]);
  return r;
}

TEST(Starter, WaitsForAnUnfinishedRequestFrameNoLongerThanItsSettingsSay)
{
  // The frame announces 100 bytes; 11 come.
  const std::string truncated = std::string("\0\0\0\x64", 4) + "{\"jsonrpc\":";
  // One second as the request timeout makes the starter give up on the 11 bytes quickly instead of
  // waiting for the other 89.
  const Hand_Run r = run_starter_with(truncated, {"FC_SERVANT_REQUEST_TIMEOUT=1"});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  // Exit status 3 is the starter's exit when no whole request arrives.
  EXPECT_EQ(WEXITSTATUS(r.status), 3) << r.log;  // no request came
  EXPECT_NE(r.log.find("Servant by-hand got no whole request within 1 seconds "
                       "(\"servant_request_timeout\"); it exits."),
            std::string::npos)
      << r.log;
}

} // namespace
