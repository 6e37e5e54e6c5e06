/*
 * Prepares and runs demo agent jobs: JSON definitions for backup and restore jobs, a host settings
 * file, then an agent_host run-job child whose output goes to two log files. prepare_agent must
 * run before Agent_Job_Run is built, because it exports FC_HOST_SETTINGS into this process's
 * environment, which posix_spawn hands to the child. Agent_Job_Run::wait polls the child until it
 * ends, summary reads the JSON it printed last, and the destructor kills and reaps a child still
 * running.
 */
#include "testbed/demo/agent_jobs.h"

#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"
#include "testbed/fixtures/live_servants.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace demo {

namespace {

// A missing or unreadable file gives an empty string.
std::string read_file(const std::string& path)
{
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// When unset the prefix is empty, so derived paths start at the filesystem root.
std::string root_dir()
{
  const char* r = std::getenv("FC_ROOT_DIR");
  return r != nullptr ? r : "";
}

// The stream state is checked after close, so a failed open, write or final flush all end in the
// same error.
bool write_definition(const json_spirit::Object& def, const std::string& file, std::string& error)
{
  std::ofstream out(file);
  out << json_spirit::write(json_spirit::Value(def));
  out.close();
  if (!out) {
    error = "cannot write " + file;
    return false;
  }
  return true;
}

// Fields shared by backup and restore definitions; the caller supplies the source entries and adds
// its own subtype or options afterwards.
json_spirit::Object definition(const testbed::World& world, const std::string& def_id, const std::string& type,
                               const json_spirit::Array& entries, const std::string& resource_id,
                               const std::string& pool_uuid)
{
  json_spirit::Object source;
  source["id"] = resource_id;
  source["entries"] = entries;
  json_spirit::Object target;
  target["id"] = pool_uuid;
  target["device_id"] = "demo-device";
  target["name"] = "demo pool";
  json_spirit::Object def;
  def["id"] = def_id;
  def["name"] = def_id;
  def["type"] = type;
  def["host_id"] = world.host_id();
  def["agent"] = "demo-agent";
  def["max_seconds_retry"] = 30;
  def["target"] = target;
  def["source"] = source;
  return def;
}

} // namespace

bool write_backup_definition(const testbed::World& world, const std::string& file, const std::string& def_id,
                             const std::string& subtype, const std::vector<Job_Vm>& vms,
                             const std::string& resource_id, const std::string& pool_uuid, int channels,
                             std::string& error, int workers_per_disk)
{
  json_spirit::Array entries;
  for (const Job_Vm& vm : vms) {
    json_spirit::Object e;
    e["type"] = "VirtualMachine";
    e["name"] = vm.name;
    // Each VM is addressed through the VRM peer's HTTPS port on loopback, under the world's site.
    e["url"] = "https://127.0.0.1:" + std::to_string(world.vrm().https_port()) + "/service/sites/" +
               testbed::World::SITE + "/vms/" + vm.id;
    entries.push_back(e);
  }
  json_spirit::Object def = definition(world, def_id, "backup", entries, resource_id, pool_uuid);
  def["subtype"] = subtype;
  json_spirit::Object options;
  options["channels"] = channels;
  // A zero or negative count leaves the key out.
  if (workers_per_disk > 0)
    options["parallel_workers_per_disk"] = workers_per_disk;
  def["options"] = options;
  return write_definition(def, file, error);
}

bool write_restore_definition(const testbed::World& world, const std::string& file, const std::string& def_id,
                              const std::vector<Restore_Entry>& entries, const std::string& resource_id,
                              const std::string& pool_uuid, std::string& error)
{
  json_spirit::Array list;
  for (const Restore_Entry& r : entries) {
    const std::string uri = std::string("/service/sites/") + testbed::World::SITE + "/vms/" + r.vm.id;
    json_spirit::Object source;
    source["vm_name"] = r.vm.name;
    source["vm_uri"] = uri;
    source["vm_uuid"] = r.vm.uuid;
    json_spirit::Object opts;
    opts["location_urn"] = std::string("urn:sites:") + testbed::World::SITE + ":clusters:c1";
    opts["restore_timepoint"] = std::to_string(r.end_time);
    // An original restore keeps the VM's name and URI; any other restore uses target_name and an
    // empty URI.
    opts["restore_vm_name"] = r.original ? r.vm.name : r.target_name;
    opts["restore_vm_uri"] = r.original ? uri : std::string();
    json_spirit::Object e;
    e["source"] = source;
    e["options"] = opts;
    list.push_back(e);
  }
  json_spirit::Object def = definition(world, def_id, "restore", list, resource_id, pool_uuid);
  // The top-level options stay an empty object; each entry carries its own restore options.
  def["options"] = json_spirit::Object();
  return write_definition(def, file, error);
}

bool prepare_agent(const testbed::World& world, const std::string& pool_dir, const std::string& pool_uuid,
                   const std::string& file, std::string& error)
{
  const Host_Settings_Data hs = world.host_settings(true);
  json_spirit::Object server;
  server["host"] = hs.backup_server_host;
  server["port"] = static_cast<int>(hs.backup_server_port);
  server["ssl"] = hs.backup_server_ssl;
  json_spirit::Object pool;
  pool["uuid"] = pool_uuid;
  pool["name"] = "demo pool";
  pool["url"] = pool_dir;
  json_spirit::Object account;
  account["host"] = "127.0.0.1";
  account["port"] = static_cast<int>(world.vrm().https_port());
  account["ssl"] = true;
  account["username"] = "admin";
  // The password goes in its stored form, not as plain text.
  account["password"] = testbed::stored_vrm_password("Admin@123");
  account["transport_host"] = "127.0.0.1";
  json_spirit::Object instances;
  instances[world.host_id()] = account;
  json_spirit::Object settings;
  settings["host_id"] = world.host_id();
  settings["backup_server"] = server;
  settings["access_key"] = world.access_key();
  settings["storage_pools"] = json_spirit::Array{json_spirit::Value(pool)};
  settings["instances"] = instances;
  // Mode 0600 limits the file, which holds the access key and the stored password, to its owner.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string text = json_spirit::write(json_spirit::Value(settings));
  // A single write must take the whole text; a short write counts as failure.
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0)
    ::close(fd);
  if (!written) {
    error = "cannot write the host settings " + file;
    return false;
  }
  ::setenv("FC_HOST_SETTINGS", file.c_str(), 1);

  const std::string servant_dir = root_dir() + "/etc/opt/varnel/orbane3/agent/servant/fusioncompute";
  std::error_code ec;
  std::filesystem::create_directories(servant_dir, ec);
  std::filesystem::copy_file(std::string(FC_DEMO_BINARY_DIR) + "/host/servant/svc.conf", servant_dir + "/svc.conf",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    error = "cannot install the servants' svc.conf: " + ec.message();
    return false;
  }
  return true;
}

Agent_Job_Run::Agent_Job_Run(const std::string& definition_file, const std::string& logs)
{
  // With no logs base the files sit beside the definition, e.g. job.json.out for standard output
  // and job.json.log for standard error.
  const std::string base = logs.empty() ? definition_file : logs;
  out_ = base + ".out";
  err_ = base + ".log";
  std::vector<std::string> all = {std::string(FC_DEMO_BINARY_DIR) + "/host/agent/agent_host", "--svc-conf",
                                  std::string(FC_DEMO_BINARY_DIR) + "/host/svc.conf", "run-job",
                                  definition_file};
  std::vector<char*> argv;
  // The pointers point into all, which stays alive until posix_spawn has returned.
  for (std::string& a : all)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads from /dev/null and writes to the two files, each created 0600 or truncated.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Agent_Job_Run::~Agent_Job_Run()
{
  // Kills a child still running and reaps it, so no zombie is left behind.
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

int Agent_Job_Run::wait(const std::function<void()>& tick, const std::function<bool()>& stop)
{
  bool stop_sent = false;
  // The end is seen within 5 ms (the benchmark times the job by it); tick and stop keep their
  // quarter-second pace.
  for (unsigned polls = 0; pid_ > 0 && !done_; ++polls) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      done_ = true;
      // A child ended by a signal reports -1, the same value as a child that never started.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    // Every 50th poll, the first one included, checks stop and calls tick: 50 polls of 5 ms make
    // 250 ms.
    if (polls % 50 == 0) {
      // SIGINT is sent at most once; after it the loop goes on waiting for the child to exit.
      if (!stop_sent && stop()) {
        ::kill(pid_, SIGINT);
        stop_sent = true;
      }
      tick();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done_ ? status_ : -1;
}

json_spirit::Value Agent_Job_Run::summary() const
{
  // The last non-empty line of standard output is taken as the job's summary.
  std::string last;
  std::istringstream lines(read_file(out_));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty())
      last = line;
  json_spirit::Value v;
  // A line that fails to parse, or parses to something other than an object, gives a null Value.
  if (!json_spirit::read(last, v) || v.type() != json_spirit::obj_type)
    return json_spirit::Value();
  return v;
}

std::vector<pid_t> live_servants() { return testbed::live_servants(root_dir()); }

} // namespace demo
