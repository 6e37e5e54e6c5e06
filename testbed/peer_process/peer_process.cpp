/*
 * Runs a peer program as a child process and treats it as ready once the file ports_file() names
 * exists, then reads its HTTP and HTTPS ports and CA file from that JSON file. pid_ is -1 whenever
 * no child is known to run, so the destructor signals only a live child before removing the
 * scratch folder make_dir created. A start that fails after spawning, by hanging or by an
 * unreadable ports file, leaves the child running for the destructor to stop.
 */
#include "testbed/peer_process/peer_process.h"

#include "platform/json/json_parser.h"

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
#include <utility>

extern char** environ;

namespace testbed {

Peer_Process::Peer_Process(std::string name, std::string dir_prefix)
  : name_(std::move(name)), dir_prefix_(std::move(dir_prefix))
{
}

Peer_Process::~Peer_Process()
{
  // SIGTERM first, then up to 100 polls 50 ms apart (5 s) to reap it; a child still alive gets
  // SIGKILL and a blocking wait, so none is left unreaped.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {  // up to 5 s, then the hard way
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

bool Peer_Process::make_dir()
{
  const char* tmp = std::getenv("TMPDIR");
  // With TMPDIR unset or empty and prefix "peer" the template is "/tmp/peer-XXXXXX"; mkdtemp
  // replaces the X's in place, hence the writable &templ[0].
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + dir_prefix_ + "-XXXXXX";
  if (::mkdtemp(&templ[0]) == nullptr) {
    error_ = "cannot make a scratch folder";
    return false;
  }
  dir_ = templ;
  return true;
}

bool Peer_Process::start(std::vector<std::string> argv, int hang_seconds, Ports& ports)
{
  std::vector<char*> cargv;
  // The pointers lead into the by-value copy of argv, which outlives the spawn call.
  for (std::string& a : argv)
    cargv.push_back(&a[0]);
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only the child's stdout is sent to /dev/null; its stderr and other descriptors are inherited.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawn takes cargv[0] as a path and does no PATH search.
  const int rc = ::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    error_ = "cannot start " + argv[0];
    return false;
  }
  const std::string file = ports_file();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hang_seconds);
  // Polls every 20 ms; a child that exits first is reaped and reported, while a hang keeps pid_ so
  // the destructor stops it.
  while (!std::filesystem::exists(file)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = name_ + " exited at start-up";
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = name_ + " hangs: not ready after " + std::to_string(hang_seconds) + " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  json_spirit::Value v;
  if (!json_spirit::read(text.str(), v) || v.type() != json_spirit::obj_type) {
    error_ = "unreadable ports file";
    return false;
  }
  ports.info = v.get_obj();
  long long port = 0;
  // A missing key leaves 0; the cast keeps only the low 16 bits of a larger number.
  json_spirit::object_get(ports.info, "http_port", port);
  ports.http_port = static_cast<std::uint16_t>(port);
  port = 0;
  json_spirit::object_get(ports.info, "https_port", port);
  ports.https_port = static_cast<std::uint16_t>(port);
  json_spirit::object_get(ports.info, "ca_file", ports.ca_file);
  return true;
}

} // namespace testbed
