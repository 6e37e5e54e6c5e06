/*
 * Runs the agent host program as a child process and keeps one shared test world per suite.
 * Agent_Run spawns agent_host with stdin from /dev/null and stdout/stderr going to numbered files
 * below the scratch root. It merges in the test's TSAN_OPTIONS and extra environment, and reaps
 * the child in wait or, failing that, by SIGKILL in its destructor. Job_World_Test keeps the
 * world, an optional second VRM and the host settings in static members shared by the suite's
 * tests. write_host_settings must run again whenever the VRM account list or host changes, because
 * agent_host reads the file named by FC_HOST_SETTINGS.
 */
#include "job_world.h"

#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/vrm.h"
#include "backup/fusioncompute/agent/common/vrm_task.h"
#include "platform/catalog/catalog_db.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"
#include "testbed/fixtures/disk_digest.h"
#include "testbed/fixtures/live_servants.h"
#include "testbed/fixtures/scratch_root.h"
#include "testbed/vrm_peers/vrm_peers.h"


#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The POSIX process environment, copied into each child's envp below.
extern char** environ;

namespace jobs_test {

namespace {

::testing::Environment* const scratch_root =
    ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);

// Only an unset variable takes the fallback; a variable set to the empty string is kept as it is.
std::string env_or(const char* name, const char* fallback)
{
  const char* const v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

std::string root() { return testbed::Scratch_Root_Environment::dir(); }

// A file that cannot be opened gives an empty string rather than an error.
std::string read_file(const std::string& path)
{
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace

// Static so the world started in SetUpTestSuite outlives each test object and is shared by all
// tests of the suite.
std::unique_ptr<testbed::World> Job_World_Test::world_;
std::unique_ptr<testbed::Other_Vrm> Job_World_Test::other_;
std::string Job_World_Test::pool_dir_;
std::string Job_World_Test::scenario_;
std::string Job_World_Test::vrm_host_ = "127.0.0.1";

Agent_Run::Agent_Run(const std::vector<std::string>& args, const std::vector<std::string>& extra,
                     const std::vector<std::string>& wrapper)
{
  // Numbers runs across the whole test program, so the third run writes agent-3.out and
  // agent-3.err.
  static int n = 0;
  const std::string base = root() + "/agent-" + std::to_string(++n);
  out_ = base + ".out";
  err_ = base + ".err";
  const std::string bin = env_or("FC_BINARY_DIR", ".");
  // The wrapper's words come first so agent_host's command line ends up as its last arguments,
  // e.g. {"unshare","-n"} gives unshare -n <bin>/host/agent/agent_host --svc-conf
  // <bin>/host/svc.conf followed by args.
  std::vector<std::string> all = wrapper;
  for (const std::string& a : {bin + "/host/agent/agent_host", std::string("--svc-conf"),
                               bin + "/host/svc.conf"})
    all.push_back(a);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, which must not change until posix_spawn has returned.
  for (std::string& a : all)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // ThreadSanitizer's suppressions are the tests' own file, named last: a later "suppressions="
  // replaces an earlier one (harmless in other builds).
  std::vector<std::string> env;
  std::string tsan = "suppressions=" + env_or("FC_SOURCE_DIR", ".") + "/tests/tsan.supp";
  const auto replaced = [&extra](const char* e) {
    for (const std::string& x : extra)
      if (std::strncmp(e, x.c_str(), x.find('=') + 1) == 0)
        return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited TSAN_OPTIONS is kept with the tests' suppressions after it, e.g.
    // "halt_on_error=1" becomes "halt_on_error=1:suppressions=<src>/tests/tsan.supp".
    if (std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0)
      tsan = std::string(*e + 13) + ":" + tsan;
    else if (!replaced(*e))
      env.emplace_back(*e);
  }
  env.push_back("TSAN_OPTIONS=" + tsan);
  // Extra entries go last, after the filtered inherited ones, so each is the only value of its
  // name.
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (std::string& e : env)
    envp.push_back(&e[0]);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The output files are truncated, so out() and err() hold this run only.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // On failure pid_ is -1, which makes wait return -1 at once and the destructor do nothing.
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Agent_Run::~Agent_Run()
{
  // Only a child that wait has not reaped is killed, and it is reaped here so no zombie is left.
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

int Agent_Run::wait(int seconds)
{
  // Polls every 50 ms, so wait(60) gives up after 1200 polls; a child ended by a signal counts as
  // done with status -1.
  for (int i = 0; i < seconds * 20 && !done_ && pid_ > 0; ++i) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      done_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return done_ ? status_ : -1;
}

std::string Agent_Run::out() const { return read_file(out_); }
std::string Agent_Run::err() const { return read_file(err_); }

std::string Agent_Run::report() const
{
  std::string last = "(none)";
  std::istringstream out_lines(out());
  for (std::string line; std::getline(out_lines, line);)
    if (!line.empty())
      last = line;
  std::string r = "summary: " + last + "\nfailure lines:\n";
  const std::string log = err();
  std::istringstream lines(log);
  int shown = 0;
  // At most 40 matching lines are listed, and the whole log follows them.
  for (std::string line; std::getline(lines, line) && shown < 40;)
    if (line.find("Failed") != std::string::npos || line.find("failed") != std::string::npos ||
        line.find("Sanitizer") != std::string::npos) {
      r += line + "\n";
      ++shown;
    }
  return r + "log:\n" + log;
}

json_spirit::Value Agent_Run::summary() const
{
  json_spirit::Value v;
  const std::string text = out();
  // The summary is the last line of stdout.
  std::string last;
  // Blank lines are skipped so a trailing newline does not hide the summary.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty())
      last = line;
  // An unreadable or missing summary fails the test but still returns the value, which callers
  // then see as a non-object.
  EXPECT_TRUE(json_spirit::read(last, v) && v.type() == json_spirit::obj_type)
      << "stdout:\n" << text << "\nstderr:\n" << err();
  return v;
}

void Job_World_Test::SetUpTestSuite()
{
  start_world(env_or("FC_SOURCE_DIR", ".") + "/tests/jobs/fixtures/job_world.json");
}

void Job_World_Test::start_world(const std::string& scenario, bool ceph)
{
  testbed::World_Options options;
  options.scenario = scenario;
  options.ceph = ceph;
  world_ = std::make_unique<testbed::World>(options);
  // If the world fails to start, nothing else is set up, and SetUp then fails each test with
  // world_->error().
  if (!world_->start())
    return;
  scenario_ = scenario;
  vrm_host_ = "127.0.0.1";

  pool_dir_ = root() + "/pool";
  std::filesystem::create_directories(pool_dir_);
  write_host_settings();

  // The copy overwrites, so starting a world again in the same program does not fail on an
  // existing file.
  const std::string servant_dir = root() + "/etc/opt/varnel/orbane3/agent/servant/fusioncompute";
  std::filesystem::create_directories(servant_dir);
  std::filesystem::copy_file(env_or("FC_BINARY_DIR", ".") + std::string("/host/servant/svc.conf"),
                             servant_dir + "/svc.conf",
                             std::filesystem::copy_options::overwrite_existing);
}

void Job_World_Test::write_host_settings()
{
  const Host_Settings_Data hs = world_->host_settings(true);
  json_spirit::Object server;
  server["host"] = json_spirit::Value(hs.backup_server_host);
  server["port"] = json_spirit::Value(static_cast<int>(hs.backup_server_port));
  server["ssl"] = json_spirit::Value(hs.backup_server_ssl);
  json_spirit::Object pool;
  pool["uuid"] = json_spirit::Value("pool-1");
  pool["name"] = json_spirit::Value("pool one");
  pool["url"] = json_spirit::Value(pool_dir_);
  json_spirit::Object account;
  account["host"] = json_spirit::Value(vrm_host_);
  account["port"] = json_spirit::Value(static_cast<int>(world_->vrm().https_port()));
  account["ssl"] = json_spirit::Value(true);
  account["username"] = json_spirit::Value("admin");
  account["password"] = json_spirit::Value(testbed::stored_vrm_password("Admin@123"));
  account["transport_host"] = json_spirit::Value("127.0.0.1");
  json_spirit::Object instances;
  instances[world_->host_id()] = json_spirit::Value(account);
  // A running second VRM is listed as another instance under other_host_id(), with the same
  // account but its own host and port.
  if (other_) {
    json_spirit::Object other = account;
    other["host"] = json_spirit::Value("127.0.0.1");
    other["port"] = json_spirit::Value(static_cast<int>(other_->vrm().https_port()));
    instances[other_host_id()] = json_spirit::Value(other);
  }
  json_spirit::Object settings;
  settings["host_id"] = json_spirit::Value(world_->host_id());
  settings["backup_server"] = json_spirit::Value(server);
  settings["access_key"] = json_spirit::Value(world_->access_key());
  settings["storage_pools"] = json_spirit::Value(json_spirit::Array{json_spirit::Value(pool)});
  settings["instances"] = json_spirit::Value(instances);
  const std::string file = root() + "/host.json";
  {
    // O_TRUNC replaces earlier settings as a whole, and mode 0600 keeps the stored password
    // readable by the owner only.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string text = json_spirit::write(json_spirit::Value(settings));
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  ::setenv("FC_HOST_SETTINGS", file.c_str(), 1);
}

void Job_World_Test::start_other_vrm()
{
  // A second call keeps the second VRM that is already running.
  if (other_)
    return;
  auto other = std::make_unique<testbed::Other_Vrm>(*world_, scenario_, OTHER_SITE);
  ASSERT_TRUE(other->start()) << other->error();
  // other_ is set only after a successful start, so a failed start leaves the settings listing one
  // instance.
  other_ = std::move(other);
  write_host_settings();
}

std::string Job_World_Test::other_host_id()
{
  return world_->host_id() + "-other";
}

void Job_World_Test::set_vrm_host(const std::string& host)
{
  vrm_host_ = host;
  write_host_settings();
}

void Job_World_Test::TearDownTestSuite()
{
  // The second VRM was built from the world, so it is released first.
  other_.reset();
  world_.reset();
}

void Job_World_Test::SetUp()
{
  ASSERT_TRUE(world_) << "no world";
  ASSERT_TRUE(world_->error().empty()) << world_->error();
}

void Job_World_Test::TearDown()
{
  // Faults injected into the simulator and a changed VRM host are undone after each test, so the
  // next test starts from the suite's settings.
  world_->vrm().control("DELETE", "faults");
  if (vrm_host_ != "127.0.0.1")
    set_vrm_host("127.0.0.1");
}

std::string Job_World_Test::url(const std::string& rest)
{
  return "https://127.0.0.1:" + std::to_string(world_->vrm().https_port()) + "/service/sites/" +
         SITE + rest;
}

void Job_World_Test::delete_vm_by_hand(const std::string& vm_uri)
{
  fusioncompute::FusionCompute_VCenter vc;
  std::string err;
  ASSERT_EQ(vc.login("127.0.0.1", world_->vrm().http_port(), false, "admin",
                     testbed::stored_vrm_password("Admin@123").c_str(), &err),
            0)
      << err;
  const std::shared_ptr<fusioncompute::Vrm> vrm = vc.vrm().lock();
  ASSERT_TRUE(vrm);
  fusioncompute::Vrm_Task task;
  ASSERT_TRUE(vrm->delete_resource(vm_uri, task)) << vm_uri;
  ASSERT_TRUE(vrm->wait_task(task, nullptr, 60)) << vm_uri;
}

std::string Job_World_Test::definition(const std::string& id, const std::string& type,
                                       const std::string& source, const std::string& options,
                                       int retry_seconds, const std::string& host_id,
                                       const std::string& subtype)
{
  const std::string path = root() + "/" + id + ".json";
  // Values go in as raw text: source and options must already be JSON, and id, type, subtype and
  // host_id must need no escaping.
  std::ofstream(path) << R"({"id": ")" << id << R"(", "name": ")" << id << R"(", "type": ")"
                      << type << R"(", "subtype": ")" << subtype << R"(", "host_id": ")"
                      << (host_id.empty() ? world_->host_id() : host_id)
                      << R"(", "agent": "agent-1", "max_seconds_retry": )" << retry_seconds << ","
                      << R"( "target": {"id": "pool-1", "device_id": "dev-1", "name": "pool one"},)"
                      << R"( "source": )" << source << R"(, "options": )" << options << "}";
  return path;
}

std::vector<FusionCompute_Backup_Set> Job_World_Test::sets_of(const std::string& vm_uuid,
                                                              const std::string& resource)
{
  std::vector<FusionCompute_Backup_Set> out;
  catalog::Catalog_DB db;
  // A failed open or query is reported, and the rows read so far are still returned.
  EXPECT_TRUE(db.open(catalog::Catalog_DB::default_path(), 30)) << db.error();
  std::vector<catalog::Set_Row> rows;
  EXPECT_TRUE(db.sets_of_vm("fusioncompute", vm_uuid, resource, rows)) << db.error();
  for (const catalog::Set_Row& r : rows) {
    json_spirit::Value v;
    FusionCompute_Backup_Set set;
    EXPECT_TRUE(json_spirit::read(r.record, v) && v.type() == json_spirit::obj_type &&
                fusioncompute::load_backup_set(v.get_obj(), set));
    out.push_back(std::move(set));
  }
  return out;
}

std::string Job_World_Test::root_dir() { return root(); }

std::map<std::string, json_spirit::Object> Job_World_Test::histories(const json_spirit::Value& s)
{
  std::map<std::string, json_spirit::Object> out;
  // A missing level (result, values or fusioncompute) gives an empty map rather than a failure.
  if (s.type() != json_spirit::obj_type)
    return out;
  const json_spirit::Object* const result = json_spirit::object_get_object(s.get_obj(), "result");
  const json_spirit::Object* const values =
      result != nullptr ? json_spirit::object_get_object(*result, "values") : nullptr;
  const json_spirit::Array* const list =
      values != nullptr ? json_spirit::object_get_array(*values, "fusioncompute") : nullptr;
  if (list == nullptr)
    return out;
  for (const json_spirit::Value& h : *list) {
    const json_spirit::String_type* const uuid = json_spirit::object_get_str(h.get_obj(), "uuid");
    // A duplicate uuid fails the test, and the later entry replaces the earlier one.
    EXPECT_TRUE(uuid != nullptr && out.count(*uuid) == 0) << "a VM twice in the histories";
    if (uuid != nullptr)
      out[*uuid] = h.get_obj();
  }
  return out;
}

std::vector<pid_t> Job_World_Test::live_servants() { return testbed::live_servants(root()); }

json_spirit::Object Job_World_Test::sim_state()
{
  json_spirit::Value v;
  world_->vrm().control("GET", "state", nullptr, &v);
  // A failed or non-object reply gives an empty object, so vm_ids then returns no ids.
  return v.type() == json_spirit::obj_type ? v.get_obj() : json_spirit::Object();
}

std::vector<std::string> Job_World_Test::vm_ids()
{
  std::vector<std::string> out;
  const json_spirit::Object state = sim_state();
  const json_spirit::Array* const vms = json_spirit::object_get_array(state, "vms");
  if (vms != nullptr)
    for (const json_spirit::Value& v : *vms)
      if (const json_spirit::String_type* id = json_spirit::object_get_str(v.get_obj(), "id"))
        out.push_back(*id);
  return out;
}

std::string Job_World_Test::volume_file(const std::string& volume, unsigned long long& size)
{
  const json_spirit::Object st = world_->volume_state(volume);
  // size stays 0 when the state has no integer size, and the path is empty when the state has
  // none.
  size = 0;
  const json_spirit::Value* const sz = json_spirit::object_get_value(st, "size");
  if (sz != nullptr && sz->type() == json_spirit::int_type)
    size = static_cast<unsigned long long>(sz->get_int64());
  const json_spirit::String_type* const path = json_spirit::object_get_str(st, "path");
  return path != nullptr ? *path : std::string();
}

} // namespace jobs_test
