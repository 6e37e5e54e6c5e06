#pragma once
// The CNA disk server: serves the disk files of one folder over the disk transfer protocol,
// plain TCP or TLS, on one listening address. One thread per connection; a file opened on a
// connection is closed when that connection ends. Tests run it in-process and steer it through
// faults() and tokens(); the program in main.cpp runs it for scripts and by hand.
#include "testbed/cna_server/cna_faults.h"
#include "testbed/cna_server/cna_tokens.h"
#include "testbed/cna_server/cna_wire.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testbed::cna {

struct Server_Options {
  std::string root;                    // folder of the disk files
  std::string address = "127.0.0.1";
  uint16_t port = 0;                   // 0: any free port
  bool tls = false;
  // Names and addresses the made-up server certificate is valid for.
  std::vector<std::string> cert_hosts = {"127.0.0.1", "localhost"};
  std::vector<std::string> tokens;
  std::string tokens_file;
  uint32_t first_handle = 1;           // handles count up from here on each connection
  size_t buffer_size = 4u << 20;       // bytes moved per file call
  bool record_requests = true;
};

// One request as it arrived (the token is not kept).
struct Request_Record {
  Header header;
  uint32_t handle = 0;
  uint64_t offset = 0;
  uint32_t count = 0;
  uint16_t open_flag = 0;
  std::string file;
};

class Server {
public:
  explicit Server(Server_Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool start(std::string& error);
  void stop();

  uint16_t port() const { return port_; }
  const Server_Options& options() const { return options_; }
  // The authority that signed the server's certificate (TLS only).
  const std::string& ca_pem() const { return ca_pem_; }
  Fault_Table& faults() { return faults_; }
  Token_Store& tokens() { return tokens_; }

  std::vector<Request_Record> requests() const;
  size_t request_count(uint16_t operation) const;  // 0: all kinds
  void clear_requests();
  size_t connections() const { return connections_.load(); }

  // Used by the connection threads.
  void record(const Request_Record& r);
  const std::atomic<bool>& stopping() const { return stopping_; }

private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void accept_loop();
  void serve(int fd, Worker* self);
  void reap_i();

  Server_Options const options_;
  Fault_Table faults_;
  Token_Store tokens_;
  std::string ca_pem_;
  SSL_CTX* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  std::thread acceptor_;

  mutable std::mutex lock_;  // guards workers_, open_fds_, requests_
  std::list<std::unique_ptr<Worker>> workers_;
  std::set<int> open_fds_;
  std::vector<Request_Record> requests_;
};

} // namespace testbed::cna
