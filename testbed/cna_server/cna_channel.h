#pragma once
// One accepted connection as a byte channel, plain or TLS, on a blocking socket. Every read
// and write moves exactly the bytes asked for or reports failure.
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testbed::cna {

class Channel {
public:
  // Takes the socket; with ctx, runs the TLS handshake in handshake().
  Channel(int fd, SSL_CTX* ctx);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool handshake();
  bool read_exact(void* buf, size_t n);
  bool write_all(const void* buf, size_t n);
  // Pushes out what TLS writes gathered; every reply ends with it.
  bool flush();
  // n bytes of the file from offset: sendfile on TCP, read and encrypt on TLS.
  bool send_file(int file_fd, uint64_t offset, size_t n, std::vector<unsigned char>& scratch);
  // Reads and drops n bytes (the data of a refused write).
  bool discard(size_t n, std::vector<unsigned char>& scratch);
  // Reads nothing and waits until the peer closes or stopping is set.
  void wait_closed(const std::atomic<bool>& stopping);
  // Ends the connection at once, without a TLS close message; the socket is closed by the
  // destructor.
  void abort();
  int fd() const { return fd_; }

private:
  int const fd_;
  bool const ctx_given_;
  SSL* ssl_ = nullptr;
  bool aborted_ = false;
};

} // namespace testbed::cna
