/*
 * Runs the listening side of the server. start() makes the certificates and TLS context when
 * asked, binds and listens, and starts one accept thread. Each accepted socket gets a worker
 * thread that wraps it in a Channel and runs a Session on it. lock_ guards the worker list, the
 * set of open sockets and the request log that sessions append to through record(). stop() sets
 * stopping_, wakes the acceptor by shutting the listening socket, shuts every open connection and
 * joins all workers; workers that have finished are joined earlier, as new connections arrive.
 */
#include "testbed/cna_server/cna_server.h"

#include "testbed/cna_server/cna_certificates.h"
#include "testbed/cna_server/cna_channel.h"
#include "testbed/cna_server/cna_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testbed::cna {
namespace {

// Writes to a peer that went away must fail with EPIPE, not end the process.
void block_sigpipe()
{
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Reloads the PEM text as objects. The use_certificate and use_PrivateKey calls take their own
// references, so the local copies are freed on every path. TLS 1.2 is the floor.
// SSL_OP_IGNORE_UNEXPECTED_EOF treats a peer closing without a close message as a plain end of
// stream, and read-ahead lets one socket read fetch several records.
SSL_CTX* make_ssl_ctx(const Certificates& certs, std::string& error)
{
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    error = "SSL_CTX_new failed";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_read_ahead(ctx, 1);
  BIO* cb = BIO_new_mem_buf(certs.cert_pem.data(), static_cast<int>(certs.cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(certs.key_pem.data(), static_cast<int>(certs.key_pem.size()));
  X509* cert = cb != nullptr ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = kb != nullptr ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  bool const ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  if (!ok) {
    error = "cannot install the server certificate";
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

} // namespace

// tokens_ is built from options_, which is declared before it and so already holds the moved-in
// values.
Server::Server(Server_Options options)
  : options_(std::move(options)), tokens_(options_.tokens, options_.tokens_file)
{
}

Server::~Server()
{
  stop();
  SSL_CTX_free(ssl_ctx_);
}

bool Server::start(std::string& error)
{
  if (options_.root.empty()) {
    error = "no folder of disk files given";
    return false;
  }
  if (options_.tls) {
    Certificates certs;
    if (!make_certificates(options_.cert_hosts, certs, error))
      return false;
    ssl_ctx_ = make_ssl_ctx(certs, error);
    if (ssl_ctx_ == nullptr)
      return false;
    ca_pem_ = certs.ca_pem;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, options_.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(options_.port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, options_.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(options_.port);
    len = sizeof *v6;
  } else {
    error = "not a numeric address: " + options_.address;
    return false;
  }
  listen_fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int const one = 1;
  // SO_REUSEADDR allows a restart on a port still in TIME_WAIT. getsockname reads back the bound
  // address, so port 0 yields the port the kernel chose.
  if (listen_fd_ < 0 ||
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    error = std::string("cannot listen: ") + std::strerror(errno);
    if (listen_fd_ >= 0)
      ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

// exchange lets only the first call do the work; later calls, including the destructor's, return
// at once. Shutting the listening socket makes the blocked accept4 fail and end the loop. Workers
// are swapped out under the lock and joined outside it, because serve takes lock_ on its way out.
void Server::stop()
{
  if (stopping_.exchange(true))
    return;
  if (listen_fd_ >= 0)
    ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable())
    acceptor_.join();
  if (listen_fd_ >= 0)
    ::close(listen_fd_);
  listen_fd_ = -1;
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : open_fds_)
      ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    w->thread.join();
}

void Server::accept_loop()
{
  // The SIGPIPE mask is set in this thread and in each worker.
  block_sigpipe();
  while (!stopping_.load()) {
    int const fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      return;
    }
    int const one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    std::lock_guard<std::mutex> guard(lock_);
    // Finished workers are joined here, once per accepted connection, so the list does not grow
    // across many short connections. A connection accepted after stopping is set is closed instead
    // of getting a worker.
    reap_i();
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    workers_.push_back(std::make_unique<Worker>());
    Worker* const w = workers_.back().get();
    // w stays valid while the thread runs: its Worker is erased only after done is set and the
    // join returns.
    w->thread = std::thread([this, fd, w] { serve(fd, w); });
  }
}

void Server::reap_i()
{
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::serve(int fd, Worker* self)
{
  block_sigpipe();
  {
    Channel channel(fd, ssl_ctx_);
    if (channel.handshake()) {
      Session session(*this, channel);
      session.run();
    }
    // Clears this thread's OpenSSL error queue before the thread ends.
    ERR_clear_error();
    // Leave the registry before the socket closes, so that stop() never shuts a reused fd.
    std::lock_guard<std::mutex> guard(lock_);
    open_fds_.erase(fd);
  }
  // done is set only after the channel has closed the socket, so the join in reap_i returns
  // promptly.
  self->done.store(true);
}

// With record_requests off nothing is kept, so requests() stays empty and request_count returns 0.
void Server::record(const Request_Record& r)
{
  if (!options_.record_requests)
    return;
  std::lock_guard<std::mutex> guard(lock_);
  requests_.push_back(r);
}

std::vector<Request_Record> Server::requests() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

size_t Server::request_count(uint16_t operation) const
{
  std::lock_guard<std::mutex> guard(lock_);
  size_t n = 0;
  for (const Request_Record& r : requests_)
    if (operation == 0 || r.header.operation == operation)
      ++n;
  return n;
}

void Server::clear_requests()
{
  std::lock_guard<std::mutex> guard(lock_);
  requests_.clear();
}

} // namespace testbed::cna
