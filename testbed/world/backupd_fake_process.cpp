#include "testbed/world/backupd_fake_process.h"

#include "platform/http/json_restful_client.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testbed {
namespace {

bool write_file(const std::string& path, const std::string& text, mode_t mode)
{
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

} // namespace

Backupd_Fake_Process::Backupd_Fake_Process(std::string access_key, std::vector<std::string> tls_files)
  : access_key_(std::move(access_key)), tls_files_(std::move(tls_files))
{
}

Backupd_Fake_Process::~Backupd_Fake_Process()
{
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && pid_ > 0; ++i) {  // up to 5 s, then the hard way
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        pid_ = -1;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool Backupd_Fake_Process::start()
{
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/backupd-fake-XXXXXX";
  if (::mkdtemp(&templ[0]) == nullptr) {
    error_ = "cannot make a scratch folder";
    return false;
  }
  dir_ = templ;
  const std::string key_file = dir_ + "/access_key";
  rows_file_ = dir_ + "/rows.json";
  if (!write_file(key_file, access_key_ + "\n", 0600) || !write_rows({})) {
    error_ = "cannot write the key or rows file";
    return false;
  }
  const std::string ports = dir_ + "/ports.json";
  std::vector<std::string> argv = {BACKUPD_FAKE_PYTHON, std::string(BACKUPD_FAKE_DIR) + "/backupd_fake.py",
                                   "--data", dir_, "--rows", rows_file_, "--access-key-file", key_file,
                                   "--ports-file", ports, "--exit-with-parent"};
  if (tls_files_.size() == 3)
    argv.insert(argv.end(), {"--cert", tls_files_[0], "--key", tls_files_[1], "--ca", tls_files_[2]});
  std::vector<char*> cargv;
  for (std::string& a : argv)
    cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    error_ = "cannot start " + argv[0];
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(ports)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "the backup-server fake exited at start-up";
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "the backup-server fake did not start within 60 s (hung?)";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(ports);
  std::stringstream text;
  text << in.rdbuf();
  json_spirit::Value v;
  if (!json_spirit::read(text.str(), v) || v.type() != json_spirit::obj_type) {
    error_ = "unreadable ports file";
    return false;
  }
  const json_spirit::Object& o = v.get_obj();
  long long port = 0;
  json_spirit::object_get(o, "http_port", port);
  http_port_ = static_cast<uint16_t>(port);
  port = 0;
  json_spirit::object_get(o, "https_port", port);
  https_port_ = static_cast<uint16_t>(port);
  json_spirit::object_get(o, "ca_file", ca_file_);
  json_spirit::object_get(o, "alerts_file", alerts_file_);
  return http_port_ != 0 && https_port_ != 0;
}

bool Backupd_Fake_Process::write_rows(const json_spirit::Array& rows) const
{
  json_spirit::Object o;
  o["rows"] = rows;
  // Replaced at once, so that a request never reads half a file.
  const std::string tmp = rows_file_ + ".tmp";
  return write_file(tmp, json_spirit::write(json_spirit::Value(o)), 0600) &&
         std::rename(tmp.c_str(), rows_file_.c_str()) == 0;
}

std::vector<json_spirit::Value> Backupd_Fake_Process::alerts() const
{
  std::vector<json_spirit::Value> out;
  std::ifstream in(alerts_file_);
  std::string line;
  while (std::getline(in, line)) {
    json_spirit::Value v;
    if (json_spirit::read(line, v))
      out.push_back(std::move(v));
  }
  return out;
}

json_spirit::Array Backupd_Fake_Process::requests() const
{
  JSON_RESTful_Client client(false);
  client.reset(HTTP_Session_Factory::create("127.0.0.1", http_port_, false, nullptr, 1, nullptr, false, 10, 10,
                                            10, 0));
  HTTP_Request req(HTTP_METHOD_GET, "/control/log", true);
  json_spirit::Value reply;
  if (!client.request(req, nullptr, nullptr, &reply) || reply.type() != json_spirit::obj_type)
    return {};
  const json_spirit::Value* r = json_spirit::object_get_value(reply.get_obj(), "requests");
  return r != nullptr && r->type() == json_spirit::array_type ? r->get_array() : json_spirit::Array();
}

} // namespace testbed
