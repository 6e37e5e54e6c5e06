/*
 * Carries JSON-RPC frames over one socket or a pair of pipes. send encodes the whole frame, then
 * writes it in pieces under send_lock_. It polls while the peer's buffer is full and gives up at
 * the send deadline. The frame text is wiped afterwards. recv runs on one thread: it polls, reads
 * no more than the decoder wants and feeds the bytes to the decoder until a frame completes. Any
 * receive failure stores the reason in error_ and closes both descriptors.
 */
#include "platform/jsonrpc/json_rpc_stream_channel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(); -1 without a deadline.
int poll_ms(bool has_deadline, Clock::time_point deadline)
{
  if (!has_deadline)
    return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline already past gives 0, so poll only checks. Longer waits are capped at 2^30 ms to
  // fit an int.
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

Clock::time_point deadline_after(const ACE_Time_Value& t)
{
  // Example: 2 s and 500000 us give a deadline 2500000 us from now.
  return Clock::now() + std::chrono::microseconds(t.sec() * 1000000LL + t.usec());
}

// Writes what it can without a signal for a closed peer; sockets only take MSG_NOSIGNAL.
ssize_t write_some(int fd, const char* p, std::size_t n, bool dont_wait)
{
  // On a pipe, send fails with ENOTSOCK and a plain write is used instead, without the
  // non-blocking flag.
  const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0));
  if (w >= 0 || errno != ENOTSOCK)
    return w;
  return ::write(fd, p, n);
}

} // namespace

JSON_RPC_Stream_Channel::JSON_RPC_Stream_Channel(int fd, std::uint32_t frame_limit)
  : frame_limit_(frame_limit), read_fd_(fd), write_fd_(fd), decoder_(frame_limit)
{
}

JSON_RPC_Stream_Channel::JSON_RPC_Stream_Channel(Pipe_Ends ends, std::uint32_t frame_limit)
  : frame_limit_(frame_limit), read_fd_(ends.read_fd), write_fd_(ends.write_fd),
    decoder_(frame_limit)
{
}

JSON_RPC_Stream_Channel::~JSON_RPC_Stream_Channel()
{
  close();
}

void JSON_RPC_Stream_Channel::send_timeout(const ACE_Time_Value& t)
{
  std::lock_guard<std::mutex> guard(send_lock_);
  send_timeout_ = t;
}

bool JSON_RPC_Stream_Channel::is_open() const
{
  std::lock_guard<std::mutex> guard(send_lock_);
  return read_fd_ >= 0 || write_fd_ >= 0;
}

unsigned long JSON_RPC_Stream_Channel::messages_sent() const
{
  std::lock_guard<std::mutex> guard(send_lock_);
  return sent_;
}

void JSON_RPC_Stream_Channel::close()
{
  std::lock_guard<std::mutex> guard(send_lock_);
  // With one socket both fields hold the same descriptor, so it is closed only once.
  if (write_fd_ >= 0 && write_fd_ != read_fd_)
    ::close(write_fd_);
  if (read_fd_ >= 0)
    ::close(read_fd_);
  read_fd_ = -1;
  write_fd_ = -1;
}

int JSON_RPC_Stream_Channel::send(const JSON_RPC_Object& obj)
{
  std::string frame;
  // The frame is encoded before the lock is taken, so an oversized message fails without holding
  // up other senders.
  if (!encode_json_rpc_frame(obj, frame, frame_limit_)) {
    errno = EMSGSIZE;
    return -1;
  }
  std::lock_guard<std::mutex> guard(send_lock_);
  if (write_fd_ < 0) {
    wipe_string(frame);
    errno = EBADF;
    return -1;
  }
  // Only a timed send asks for non-blocking writes. An untimed one blocks inside the write unless
  // the descriptor is itself non-blocking.
  const bool timed = send_timeout_ != ACE_Time_Value::zero;
  const Clock::time_point deadline = timed ? deadline_after(send_timeout_) : Clock::time_point();
  std::size_t done = 0;
  int rc = 0;
  while (done < frame.size()) {
    const ssize_t w = write_some(write_fd_, frame.data() + done, frame.size() - done, timed);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR)
      continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{write_fd_, POLLOUT, 0};
      const int ms = poll_ms(timed, deadline);
      // Once the deadline has passed, the send stops with ETIMEDOUT, and part of the frame may
      // already have been written.
      if (timed && ms == 0) {
        errno = ETIMEDOUT;
        rc = -1;
        break;
      }
      if (::poll(&p, 1, ms) < 0 && errno != EINTR) {
        rc = -1;
        break;
      }
      continue;
    }
    // A write that takes zero bytes is treated as a peer that has gone.
    if (w == 0)
      errno = EPIPE;
    rc = -1;
    break;
  }
  if (rc == 0)
    ++sent_;
  // errno is saved so that wiping the frame cannot change what the caller sees.
  const int saved = errno;
  wipe_string(frame);
  errno = saved;
  return rc;
}

JSON_RPC_Stream_Channel::Recv_Status JSON_RPC_Stream_Channel::fail_i(std::string why)
{
  error_ = std::move(why);
  // Closing here takes send_lock_ and clears write_fd_, so later sends fail with EBADF.
  close();
  return RECV_ERROR;
}

JSON_RPC_Stream_Channel::Recv_Status JSON_RPC_Stream_Channel::recv(JSON_RPC_Object& obj,
                                                                   const ACE_Time_Value* timeout)
{
  if (read_fd_ < 0)
    return fail_i("the channel is closed");
  const bool timed = timeout != nullptr;
  const Clock::time_point deadline = timed ? deadline_after(*timeout) : Clock::time_point();
  // The buffer is 64 KiB on the stack; larger frames arrive over several reads.
  char buf[64 * 1024];
  for (;;) {
    pollfd p{read_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_ms(timed, deadline));
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      return fail_i(std::string("poll failed: ") + std::strerror(errno));
    }
    // A timeout keeps the decoder's partial frame for the next call.
    if (ready == 0)
      return RECV_TIMEOUT;
    // Never read past the current frame, so nothing of the next one needs keeping.
    const std::size_t want = std::min(decoder_.wanted(), sizeof buf);
    const ssize_t n = ::read(read_fd_, buf, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        continue;
      return fail_i(std::string("read failed: ") + std::strerror(errno));
    }
    if (n == 0) {
      // End of file counts as clean only when no byte of a next frame has arrived.
      if (decoder_.at_boundary()) {
        error_ = "the peer closed the channel";
        return RECV_END;
      }
      return fail_i("the peer closed the channel in the middle of a frame");
    }
    std::size_t used = 0;
    const JSON_RPC_Frame_Decoder::Status s =
        decoder_.feed(buf, static_cast<std::size_t>(n), used);
    ::explicit_bzero(buf, static_cast<std::size_t>(n));
    if (s == JSON_RPC_Frame_Decoder::FAILED)
      return fail_i(decoder_.error());
    if (s == JSON_RPC_Frame_Decoder::COMPLETE) {
      obj = decoder_.take();
      return RECV_OK;
    }
  }
}
