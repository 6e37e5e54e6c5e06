#pragma once
// One of the testbed's Python peers run as a child process for a test: a scratch folder for its
// data, the peer started and waited for until it writes its ports file (it does once it listens
// on 127.0.0.1), and on destruction the peer stopped (SIGTERM, SIGKILL after 5 s) and the folder
// removed.
#include "platform/json/json_spirit_value.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

class Peer_Process {
public:
  // What the ports file says: the listeners' ports, the CA of the HTTPS one, and the whole file
  // for what only one peer writes.
  struct Ports {
    std::uint16_t http_port = 0;
    std::uint16_t https_port = 0;
    std::string ca_file;
    json_spirit::Object info;
  };

  // name: the peer in error texts ("the simulator"); dir_prefix: the scratch folder's name
  // before its random part.
  Peer_Process(std::string name, std::string dir_prefix);
  ~Peer_Process();
  Peer_Process(const Peer_Process&) = delete;
  Peer_Process& operator=(const Peer_Process&) = delete;

  // Makes the scratch folder under $TMPDIR (else /tmp). False, with error() set.
  bool make_dir();
  const std::string& dir() const { return dir_; }
  // Where the peer is to write its ports file (pass it on its command line).
  std::string ports_file() const { return dir_ + "/ports.json"; }

  // Starts argv (argv[0] the interpreter; stdout to /dev/null) and waits until the ports file
  // exists, at most hang_seconds (a hang guard only: a loaded machine may take seconds), then
  // reads it. False, with error() set, when the peer cannot start, exits, hangs or writes no
  // JSON object.
  bool start(std::vector<std::string> argv, int hang_seconds, Ports& ports);
  const std::string& error() const { return error_; }

private:
  std::string name_;
  std::string dir_prefix_;
  std::string dir_;
  std::string error_;
  pid_t pid_ = -1;
};

} // namespace testbed
