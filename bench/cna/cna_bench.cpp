// bench_cna: moves one disk file (1 GiB by default, every byte written, no holes) through the
// CNA client, over TCP and over TLS on 127.0.0.1, and in the same run the same bytes over
//
//   raw loopback          one plain TCP socket with large writes and no protocol (the limit)
//   raw TLS stream        one TLS connection without the protocol, written as the CNA server
//                         writes (records gathered into 256 KiB socket writes)
//   req/resp floor        34-byte requests each answered by a header and 2 MiB from memory,
//                         one after the other: the floor of any protocol of this shape
//
//   read  (backup):  read_disk in 2 MiB requests, the default read buffer of a backup
//   write (restore): write_disk in 256 MiB units, the restore unit of 2 MiB disk blocks
//
// Rates are MiB/s, the median of the rounds with the slowest and fastest round beside it. CPU
// is given per GiB for the client thread alone and for the whole process (client, server and
// raw peer together).
#include "backup/fusioncompute/agent/client/sock/fusioncompute_sock_client.h"
#include "testbed/cna_server/cna_certificates.h"
#include "testbed/cna_server/cna_channel.h"
#include "testbed/cna_server/cna_server.h"

#include <ace/Log_Msg.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMiB = 1u << 20;
constexpr size_t kReadUnit = 2 * kMiB;
constexpr size_t kWriteUnit = 256 * kMiB;
constexpr const char* kToken = "bench-token";

double now_s(clockid_t id)
{
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_s()
{
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

struct Sample {
  double seconds = 0, client_cpu = 0, process_cpu = 0;
};

// Times one transfer; the function returns false on failure.
bool measure(const std::function<bool()>& run, Sample& s)
{
  double const w0 = now_s(CLOCK_MONOTONIC), t0 = now_s(CLOCK_THREAD_CPUTIME_ID);
  double const p0 = process_cpu_s();
  bool const ok = run();
  s.seconds = now_s(CLOCK_MONOTONIC) - w0;
  s.client_cpu = now_s(CLOCK_THREAD_CPUTIME_ID) - t0;
  s.process_cpu = process_cpu_s() - p0;
  return ok;
}

void fill_random(char* p, size_t n, uint64_t seed)
{
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(p + i, &x, 8);
  }
}

bool make_file(const std::string& path, size_t size, bool random)
{
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    return false;
  std::vector<char> buf(8 * kMiB, 0);
  bool ok = true;
  for (size_t off = 0; ok && off < size; off += buf.size()) {
    if (random)
      fill_random(buf.data(), buf.size(), off / buf.size() + 1);
    size_t const n = std::min(buf.size(), size - off);
    ok = ::pwrite(fd, buf.data(), n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

// --- raw loopback ---------------------------------------------------------------------------

int listen_any(uint16_t& port)
{
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  port = ntohs(a.sin_port);
  return fd;
}

int dial(uint16_t port)
{
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* p, size_t n)
{
  while (n > 0) {
    ssize_t const r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0)
      return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool recv_all(int fd, char* buf, size_t unit, size_t n)
{
  while (n > 0) {
    ssize_t const r = ::recv(fd, buf, std::min(unit, n), 0);
    if (r <= 0)
      return false;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The measuring thread receives `size` bytes that a peer thread sends from `data` in
// `send_unit` writes (the read direction), or sends them itself (the write direction).
bool raw_loopback(const char* data, size_t size, size_t send_unit, size_t recv_unit,
                  bool measuring_side_receives, Sample& s)
{
  uint16_t port = 0;
  int const lfd = listen_any(port);
  if (lfd < 0)
    return false;
  int peer_fd = -1;
  std::thread acceptor([&] { peer_fd = ::accept(lfd, nullptr, nullptr); });
  int const fd = dial(port);
  acceptor.join();
  ::close(lfd);
  if (fd < 0 || peer_fd < 0)
    return false;
  std::vector<char> buf(std::max(recv_unit, kMiB));
  bool peer_ok = true;
  std::thread peer([&] {
    if (measuring_side_receives) {
      for (size_t off = 0; peer_ok && off < size; off += send_unit)
        peer_ok = send_all(peer_fd, data + off, std::min(send_unit, size - off));
    } else {
      std::vector<char> sink(recv_unit);
      peer_ok = recv_all(peer_fd, sink.data(), sink.size(), size);
    }
  });
  bool const ok = measure(
      [&] {
        if (measuring_side_receives)
          return recv_all(fd, buf.data(), recv_unit, size);
        for (size_t off = 0; off < size; off += send_unit)
          if (!send_all(fd, data + off, std::min(send_unit, size - off)))
            return false;
        return true;
      },
      s);
  peer.join();
  ::close(fd);
  ::close(peer_fd);
  return ok && peer_ok;
}

// A server and a client TLS context over a fresh certificate, the client trusting nothing (the
// baselines do not verify: the handshake is not measured).
struct Tls_Contexts {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
  Tls_Contexts()
  {
    testbed::cna::Certificates certs;
    std::string error;
    if (!testbed::cna::make_certificates({"127.0.0.1"}, certs, error))
      return;
    SSL_CTX* const sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* const cctx = SSL_CTX_new(TLS_client_method());
    BIO* const cb = BIO_new_mem_buf(certs.cert_pem.data(), static_cast<int>(certs.cert_pem.size()));
    BIO* const kb = BIO_new_mem_buf(certs.key_pem.data(), static_cast<int>(certs.key_pem.size()));
    X509* const cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* const key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    bool const ok = sctx != nullptr && cctx != nullptr && cert != nullptr && key != nullptr &&
                    SSL_CTX_use_certificate(sctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(sctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    if (ok) {
      SSL_CTX_set_read_ahead(cctx, 1);  // as the CNA client reads
      server = sctx;
      client = cctx;
    } else {
      SSL_CTX_free(sctx);
      SSL_CTX_free(cctx);
    }
  }
  ~Tls_Contexts()
  {
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
};

// One TLS read as the CNA client makes it: the socket does not block, and a read that wants
// more waits in poll.
int ssl_read_some(SSL* ssl, char* buf, size_t n)
{
  for (;;) {
    int const r = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (r > 0)
      return r;
    int const e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
      return r;
    pollfd p{SSL_get_fd(ssl), static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 30000) <= 0)
      return -1;
  }
}

// Receives exactly n bytes from ssl into buf (n <= buf's size).
bool ssl_read_exact(SSL* ssl, char* buf, size_t n)
{
  while (n > 0) {
    int const r = ssl_read_some(ssl, buf, n);
    if (r <= 0)
      return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool make_nonblocking(int fd)
{
  int const flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The read direction over one TLS connection without the protocol: the peer writes the bytes
// as the CNA server writes its replies (records gathered into 256 KiB socket writes), the
// measuring thread reads them in 2 MiB calls. What TLS alone costs on this machine.
bool raw_tls_stream(const Tls_Contexts& ctx, const char* data, size_t size, Sample& s)
{
  uint16_t port = 0;
  int const lfd = ctx.server != nullptr ? listen_any(port) : -1;
  if (lfd < 0)
    return false;
  bool peer_ok = false;
  std::thread peer([&] {
    testbed::cna::Channel ch(::accept(lfd, nullptr, nullptr), ctx.server);
    peer_ok = ch.handshake();
    for (size_t off = 0; peer_ok && off < size; off += kReadUnit)
      peer_ok = ch.write_all(data + off, std::min(kReadUnit, size - off)) && ch.flush();
  });
  int const fd = dial(port);
  SSL* const ssl = SSL_new(ctx.client);
  SSL_set_fd(ssl, fd);
  bool ok = SSL_connect(ssl) == 1 && make_nonblocking(fd);
  std::vector<char> buf(kReadUnit);
  ok = ok && measure(
                 [&] {
                   for (size_t got = 0; got < size;) {
                     int const n = ssl_read_some(ssl, buf.data(), buf.size());
                     if (n <= 0)
                       return false;
                     got += static_cast<size_t>(n);
                   }
                   return true;
                 },
                 s);
  SSL_free(ssl);
  ::close(fd);
  peer.join();
  ::close(lfd);
  return ok && peer_ok;
}

// The floor of a request and response protocol without pipelining: the measuring thread sends
// a 34-byte request and waits for a 24-byte header and 2 MiB of data, which a peer sends from
// memory at once (no file, no parsing), one exchange after the other. Over TCP, or over TLS
// written as the CNA server writes.
bool request_response(const Tls_Contexts* ctx, const char* data, size_t size, Sample& s)
{
  uint16_t port = 0;
  int const lfd = listen_any(port);
  if (lfd < 0 || (ctx != nullptr && ctx->server == nullptr))
    return false;
  constexpr size_t kRequest = 34, kHeader = 24;
  size_t const exchanges = (size + kReadUnit - 1) / kReadUnit;
  bool peer_ok = false;
  std::thread peer([&] {
    testbed::cna::Channel ch(::accept(lfd, nullptr, nullptr), ctx != nullptr ? ctx->server : nullptr);
    peer_ok = ch.handshake();
    char req[kRequest];
    char const head[kHeader] = {};
    for (size_t k = 0; peer_ok && k < exchanges; ++k) {
      size_t const off = k * kReadUnit;
      peer_ok = ch.read_exact(req, sizeof req) && ch.write_all(head, sizeof head) &&
                ch.write_all(data + off, std::min(kReadUnit, size - off)) && ch.flush();
    }
  });
  int const fd = dial(port);
  int const one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* const ssl = ctx != nullptr ? SSL_new(ctx->client) : nullptr;
  bool ok = fd >= 0;
  if (ssl != nullptr) {
    SSL_set_fd(ssl, fd);
    ok = ok && SSL_connect(ssl) == 1 && make_nonblocking(fd);
  }
  std::vector<char> buf(kReadUnit);
  char const req[kRequest] = {};
  ok = ok && measure(
                 [&] {
                   for (size_t k = 0; k < exchanges; ++k) {
                     size_t const n = std::min(kReadUnit, size - k * kReadUnit);
                     if (ssl != nullptr) {
                       // 34 bytes always fit the empty socket buffer of an idle exchange.
                       if (SSL_write(ssl, req, sizeof req) != static_cast<int>(sizeof req) ||
                           !ssl_read_exact(ssl, buf.data(), kHeader) ||
                           !ssl_read_exact(ssl, buf.data(), n))
                         return false;
                     } else if (!send_all(fd, req, sizeof req) ||
                                ::recv(fd, buf.data(), kHeader, MSG_WAITALL) !=
                                    static_cast<ssize_t>(kHeader) ||
                                ::recv(fd, buf.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) {
                       return false;
                     }
                   }
                   return true;
                 },
                 s);
  SSL_free(ssl);
  ::close(fd);
  peer.join();
  ::close(lfd);
  return ok && peer_ok;
}

// --- through the CNA client -----------------------------------------------------------------

std::unique_ptr<fusioncompute::FusionCompute_SOCK_Client> open_client(
    const testbed::cna::Server& server, const std::string& file, bool write)
{
  auto c = std::make_unique<fusioncompute::FusionCompute_SOCK_Client>(1, 1, 1, 10, 30, 30);
  bool const tls = server.options().tls;
  if (!c->connect_cna("127.0.0.1", server.port(), tls, kToken, server.ca_pem()) ||
      !c->open_disk({}, file,
                    write ? fusioncompute::FusionCompute_Open_Mode_WRITE
                          : fusioncompute::FusionCompute_Open_Mode_READ))
    return nullptr;
  return c;
}

bool client_read(const testbed::cna::Server& server, const char* source, size_t size, Sample& s)
{
  auto c = open_client(server, "/source.img", false);
  if (!c)
    return false;
  std::vector<char> buf(kReadUnit);
  bool same = true;
  bool const ok = measure(
      [&] {
        for (size_t off = 0; off < size; off += kReadUnit) {
          size_t const n = std::min(kReadUnit, size - off);
          if (c->read_disk(buf.data(), off, n) != static_cast<ssize_t>(n))
            return false;
          // Spot checks outside the hot path: the first and the last unit.
          if (off == 0 || off + n == size)
            same = same && std::memcmp(buf.data(), source + off, n) == 0;
        }
        return true;
      },
      s);
  return ok && same && c->close();
}

bool client_write(const testbed::cna::Server& server, const char* data, size_t size, Sample& s)
{
  auto c = open_client(server, "/target.img", true);
  if (!c)
    return false;
  bool const ok = measure(
      [&] {
        for (size_t off = 0; off < size; off += kWriteUnit) {
          size_t const n = std::min(kWriteUnit, size - off);
          if (c->write_disk(data + off, off, n) != static_cast<ssize_t>(n))
            return false;
        }
        return true;
      },
      s);
  return ok && c->close();
}

void by_time(std::vector<Sample>& v)
{
  std::sort(v.begin(), v.end(), [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
}

Sample median(std::vector<Sample> v)
{
  by_time(v);
  return v[v.size() / 2];
}

double mib_per_s(size_t bytes, double seconds)
{
  return seconds > 0 ? static_cast<double>(bytes) / static_cast<double>(kMiB) / seconds : 0;
}

std::string default_dir()
{
  if (const char* d = getenv("TMPDIR"))
    return d;
  struct stat st {};
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
    return "/dev/shm";
  return "/tmp";
}

} // namespace

int main(int argc, char** argv)
{
  size_t size_mib = 1024;
  int rounds = 3;
  std::string only;  // one read path alone, for profiling: raw, tcp or tls
  std::string dir = default_dir();
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    if (a == "--size-mib" && i + 1 < argc)
      size_mib = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--only" && i + 1 < argc)
      only = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: bench_cna [--size-mib N] [--rounds N] [--dir DIR]\n"
                   "                 [--only raw|raw-tls|floor|floor-tls|tcp|tls]\n");
      return 2;
    }
  }
  size_t const size = size_mib * kMiB;
  double const gib = static_cast<double>(size) / (1024.0 * kMiB);
  ACE_Log_Msg::instance()->priority_mask(LM_ERROR | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string tmpl = dir + "/bench_cna.XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string const root = tmpl;
  struct Cleanup {
    std::string path;
    ~Cleanup()
    {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } const cleanup{root};
  std::printf("bench_cna: %zu MiB in %s, %d rounds, read unit %zu MiB, write unit %zu MiB\n",
              size_mib, root.c_str(), rounds, kReadUnit / kMiB, kWriteUnit / kMiB);
  if (!make_file(root + "/source.img", size, true) || !make_file(root + "/target.img", size, false)) {
    std::fprintf(stderr, "cannot make the disk files in %s\n", root.c_str());
    return 1;
  }
  // The source's bytes in memory, for the raw sender and the restore writes.
  int const sfd = ::open((root + "/source.img").c_str(), O_RDONLY);
  void* const map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, sfd, 0);
  ::close(sfd);
  if (map == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  const char* const source = static_cast<const char*>(map);

  testbed::cna::Server_Options opts;
  opts.root = root;
  opts.tokens = {kToken};
  opts.record_requests = false;
  testbed::cna::Server tcp(opts);
  opts.tls = true;
  testbed::cna::Server tls(opts);
  std::string error;
  if (!tcp.start(error) || !tls.start(error)) {
    std::fprintf(stderr, "cannot start the CNA disk server: %s\n", error.c_str());
    return 1;
  }

  Tls_Contexts const tls_ctx;
  if (!only.empty()) {
    for (int r = 0; r < rounds; ++r) {
      Sample s;
      bool const ok = only == "raw"        ? raw_loopback(source, size, 8 * kMiB, kReadUnit, true, s)
                      : only == "raw-tls"  ? raw_tls_stream(tls_ctx, source, size, s)
                      : only == "floor"    ? request_response(nullptr, source, size, s)
                      : only == "floor-tls" ? request_response(&tls_ctx, source, size, s)
                      : only == "tcp"      ? client_read(tcp, source, size, s)
                                           : client_read(tls, source, size, s);
      if (!ok)
        return 1;
      std::printf("read %s: %.0f MiB/s, client CPU %.3f s/GiB\n", only.c_str(),
                  mib_per_s(size, s.seconds), s.client_cpu / gib);
    }
    return 0;
  }

  enum {
    RAW_READ, FLOOR_TCP, TCP_READ, TLS_STREAM, FLOOR_TLS, TLS_READ, RAW_WRITE, TCP_WRITE,
    TLS_WRITE, N
  };
  const char* const names[N] = {"read   raw loopback",   "read   req/resp floor TCP",
                                "read   CNA over TCP",   "read   raw TLS stream",
                                "read   req/resp floor TLS", "read   CNA over TLS",
                                "write  raw loopback",   "write  CNA over TCP",
                                "write  CNA over TLS"};
  std::vector<Sample> samples[N];
  for (int r = 0; r < rounds; ++r) {
    Sample s[N];
    bool const ok = raw_loopback(source, size, 8 * kMiB, kReadUnit, true, s[RAW_READ]) &&
                    request_response(nullptr, source, size, s[FLOOR_TCP]) &&
                    client_read(tcp, source, size, s[TCP_READ]) &&
                    raw_tls_stream(tls_ctx, source, size, s[TLS_STREAM]) &&
                    request_response(&tls_ctx, source, size, s[FLOOR_TLS]) &&
                    client_read(tls, source, size, s[TLS_READ]) &&
                    raw_loopback(source, size, kWriteUnit, opts.buffer_size, false, s[RAW_WRITE]) &&
                    client_write(tcp, source, size, s[TCP_WRITE]) &&
                    client_write(tls, source, size, s[TLS_WRITE]);
    if (!ok) {
      std::fprintf(stderr, "round %d failed\n", r + 1);
      return 1;
    }
    for (int i = 0; i < N; ++i)
      samples[i].push_back(s[i]);
  }

  std::printf("\nmedian of %d rounds; MiB/s of the slowest and fastest round in brackets\n", rounds);
  std::printf("%-26s %8s %17s %7s %11s %12s\n", "path", "MiB/s", "(min - max)", "of raw",
              "client CPU", "process CPU");
  std::printf("%-26s %8s %17s %7s %11s %12s\n", "", "", "", "", "s/GiB", "s/GiB");
  double rate[N];
  for (int i = 0; i < N; ++i)
    rate[i] = mib_per_s(size, median(samples[i]).seconds);
  for (int i = 0; i < N; ++i) {
    Sample const m = median(samples[i]);
    std::vector<Sample> sorted = samples[i];
    by_time(sorted);
    int const raw = i < RAW_WRITE ? RAW_READ : RAW_WRITE;
    std::printf("%-26s %8.0f   (%5.0f - %5.0f) %6.0f%% %11.3f %12.3f\n", names[i], rate[i],
                mib_per_s(size, sorted.back().seconds), mib_per_s(size, sorted.front().seconds),
                rate[i] / rate[raw] * 100, m.client_cpu / gib, m.process_cpu / gib);
  }
  double const tcp_ratio = rate[TCP_READ] / rate[RAW_READ];
  double const tls_ratio = rate[TLS_READ] / rate[RAW_READ];
  bool const met = tcp_ratio >= 0.80 && tls_ratio >= 0.40;
  std::printf("\nread targets: TCP >= 80%% of raw (%.0f%%), TLS >= 40%% of raw (%.0f%%): %s\n",
              tcp_ratio * 100, tls_ratio * 100, met ? "met" : "NOT met");
  std::printf("CNA over TCP reaches %.0f%% of the request/response floor over TCP\n",
              rate[TCP_READ] / rate[FLOOR_TCP] * 100);
  std::printf("CNA over TLS reaches %.0f%% of the request/response floor over TLS and %.0f%% of a "
              "raw TLS stream written as the server writes\n",
              rate[TLS_READ] / rate[FLOOR_TLS] * 100, rate[TLS_READ] / rate[TLS_STREAM] * 100);
  ::munmap(map, size);
  return 0;
}
