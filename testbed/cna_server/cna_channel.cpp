/*
 * Wraps one accepted socket so that callers can move exact byte counts whether or not TLS is on.
 * With an SSL_CTX, the constructor wires the SSL object to read straight from the socket and write
 * through a buffering BIO, so writes collect until flush(); handshake() must succeed before any
 * transfer. Without a context, calls go directly to recv, send and sendfile. abort() shuts the
 * socket and makes the destructor skip the TLS close message, and the destructor always closes the
 * descriptor.
 */
#include "testbed/cna_server/cna_channel.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace testbed::cna {
namespace {

// Bytes a TLS connection gathers before it writes to the socket.
constexpr size_t kTlsPiece = 256 * 1024;

} // namespace

// ctx_given_ records that TLS was asked for, so handshake() refuses when setup failed and ssl_
// stayed null instead of serving plain text.
Channel::Channel(int fd, SSL_CTX* ctx) : fd_(fd), ctx_given_(ctx != nullptr)
{
  if (ctx != nullptr) {
    ssl_ = SSL_new(ctx);
    // Records are gathered into large socket writes: one write per record would make the
    // server, not the link, the limit.
    BIO* const sock = BIO_new_socket(fd_, BIO_NOCLOSE);
    BIO* const buf = BIO_new(BIO_f_buffer());
    // On any setup failure each piece is freed and ssl_ is left null.
    if (ssl_ == nullptr || sock == nullptr || buf == nullptr ||
        BIO_set_write_buffer_size(buf, kTlsPiece) != 1) {
      BIO_free(sock);
      BIO_free(buf);
      SSL_free(ssl_);
      ssl_ = nullptr;
      return;
    }
    BIO_up_ref(sock);  // held by the read side and by the buffer's chain
    BIO_push(buf, sock);
    SSL_set_bio(ssl_, sock, buf);
  }
}

Channel::~Channel()
{
  if (ssl_ != nullptr) {
    // A TLS close message is sent only when the connection was not aborted. It lands in the write
    // buffer, so it needs the flush to reach the peer.
    if (!aborted_ && SSL_shutdown(ssl_) >= 0)
      flush();
    SSL_free(ssl_);
  }
  ::close(fd_);
}

bool Channel::handshake()
{
  if (ctx_given_ && ssl_ == nullptr)
    return false;
  if (ssl_ == nullptr)
    return true;
  return SSL_accept(ssl_) == 1;
}

bool Channel::flush()
{
  return ssl_ == nullptr || BIO_flush(SSL_get_wbio(ssl_)) == 1;
}

// Loops because SSL_read and recv may return fewer bytes than asked. Each call is capped at
// INT_MAX because SSL_read takes an int. A return of 0 (peer closed) or an error fails the whole
// read, while EINTR on a plain socket retries.
bool Channel::read_exact(void* buf, size_t n)
{
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    int const chunk = static_cast<int>(std::min<size_t>(n, INT_MAX));
    ssize_t got;
    if (ssl_ != nullptr) {
      got = SSL_read(ssl_, p, chunk);
    } else {
      got = ::recv(fd_, p, static_cast<size_t>(chunk), 0);
      if (got < 0 && errno == EINTR)
        continue;
    }
    if (got <= 0)
      return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// With TLS the bytes may sit in the write buffer until flush() runs or the buffer fills.
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on the plain path.
bool Channel::write_all(const void* buf, size_t n)
{
  auto const* p = static_cast<const unsigned char*>(buf);
  while (n > 0) {
    int const chunk = static_cast<int>(std::min<size_t>(n, INT_MAX));
    ssize_t put;
    if (ssl_ != nullptr) {
      put = SSL_write(ssl_, p, chunk);
    } else {
      put = ::send(fd_, p, static_cast<size_t>(chunk), MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR)
        continue;
    }
    if (put <= 0)
      return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool Channel::send_file(int file_fd, uint64_t offset, size_t n,
                        std::vector<unsigned char>& scratch)
{
  // sendfile advances off itself. Each call is capped at 1 GiB, and a return of 0, meaning the
  // file ended early, counts as failure.
  if (ssl_ == nullptr) {
    off_t off = static_cast<off_t>(offset);
    while (n > 0) {
      ssize_t const put = ::sendfile(fd_, file_fd, &off, std::min<size_t>(n, 1u << 30));
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
        return false;
      n -= static_cast<size_t>(put);
    }
    return true;
  }
  // Small pieces, so that encryption and the peer's decryption overlap with the file reads.
  while (n > 0) {
    // The piece is the smallest of what is left, the scratch size and kTlsPiece. For example, 10
    // MiB left with a 4 MiB scratch gives 256 KiB per pread.
    size_t const want = std::min({n, scratch.size(), kTlsPiece});
    ssize_t const got = ::pread(file_fd, scratch.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0 || !write_all(scratch.data(), static_cast<size_t>(got)))
      return false;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Reads into scratch in pieces of its size and throws them away, so the next read starts at the
// next header.
bool Channel::discard(size_t n, std::vector<unsigned char>& scratch)
{
  while (n > 0) {
    size_t const want = std::min(n, scratch.size());
    if (!read_exact(scratch.data(), want))
      return false;
    n -= want;
  }
  return true;
}

// Polls every 50 ms so that a set stopping flag is noticed. POLLRDHUP reports the peer's
// half-close without consuming data. A poll error other than EINTR also ends the wait.
void Channel::wait_closed(const std::atomic<bool>& stopping)
{
  while (!stopping.load()) {
    pollfd p{fd_, POLLRDHUP, 0};
    int const rc = ::poll(&p, 1, 50);
    if (rc < 0 && errno != EINTR)
      return;
    if (rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
      return;
  }
}

// shutdown rather than close keeps the fd number taken until the destructor runs, while a thread
// blocked reading or writing on it returns.
void Channel::abort()
{
  aborted_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

} // namespace testbed::cna
