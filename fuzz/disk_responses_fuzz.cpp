// The CNA client against a peer that answers with any bytes. A peer on 127.0.0.1 hands each
// connection the client makes one segment of the input (segments are split by four 0xFE bytes)
// and then closes its side; the client opens a disk, reads, writes and closes it. It may fail,
// but a read that succeeds must hand back bytes a well-formed read response of that length
// carried, never more than was asked, and an open, write or close that succeeds must have
// been answered with success.
#include "fuzz/fuzz_support.h"

#include "backup/fusioncompute/agent/client/sock/fusioncompute_sock_client.h"
#include "backup/fusioncompute/agent/transfer/socket_codes.h"
#include "backup/qorv/endian.h"
#include "platform/runtime/clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace fusioncompute;

namespace {

// Back-off pauses pass at once.
class Instant_Clock : public qorv::Clock {
public:
  ACE_Time_Value now() const override { return ACE_Time_Value(now_); }
  void sleep(const ACE_Time_Value& d) override { now_ += d.sec(); }

private:
  long now_ = 1000;
};

void abort_close(int fd)
{
  const linger l{1, 0};  // a reset: no TIME_WAIT left behind by thousands of connections
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Serves the segments of one input at a time; the fuzzing thread waits for end_input().
class Peer {
public:
  Peer()
  {
    // Non-blocking, so that draining the backlog ends when it is empty.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    FUZZ_CHECK(listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                   listen(listener_, 64) == 0 &&
                   getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
                   pipe(wake_) == 0,
               "cannot set up the peer");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
    thread_.detach();  // lives as long as the process
  }

  uint16_t port() const { return port_; }

  void begin_input(std::vector<std::string> segments)
  {
    std::lock_guard<std::mutex> g(m_);
    segments_ = std::move(segments);
    next_ = 0;
  }

  // Drops every connection of this input, the ones not yet accepted included.
  void end_input()
  {
    std::unique_lock<std::mutex> g(m_);
    ending_ = true;
    const char c = 'e';
    FUZZ_CHECK(write(wake_[1], &c, 1) == 1, "cannot wake the peer");
    done_.wait(g, [this] { return !ending_; });
  }

private:
  void serve(int fd)
  {
    std::string seg;
    {
      std::lock_guard<std::mutex> g(m_);
      if (next_ < segments_.size())
        seg = segments_[next_];
      ++next_;
    }
    const int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    for (std::size_t off = 0; off < seg.size();) {
      const ssize_t n = send(fd, seg.data() + off, seg.size() - off, MSG_NOSIGNAL);
      if (n <= 0)
        break;
      off += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    open_.push_back(fd);
  }

  void run()
  {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0)
        continue;
      if (p[0].revents & POLLIN) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
          serve(fd);  // accepted sockets block: the segment goes out whole
      }
      if (p[1].revents & POLLIN) {
        char c;
        if (read(wake_[0], &c, 1) != 1)
          continue;
        // Whatever the client connected and left behind is in the backlog by now.
        for (;;) {
          const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0)
            break;
          abort_close(fd);
        }
        for (int fd : open_)
          abort_close(fd);
        open_.clear();
        std::lock_guard<std::mutex> g(m_);
        ending_ = false;
        done_.notify_all();
      }
    }
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> open_;  // the peer thread's own
  std::mutex m_;           // guards the members below
  std::condition_variable done_;
  std::vector<std::string> segments_;
  std::size_t next_ = 0;
  bool ending_ = false;
};

Peer* peer = nullptr;
Instant_Clock* instant = nullptr;

std::vector<std::string> split(const std::string& in)
{
  static const std::string mark("\xFE\xFE\xFE\xFE", 4);
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = in.find(mark, from);
    out.push_back(in.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos)
      return out;
    from = at + mark.size();
  }
}

constexpr std::size_t head = 18;

// A response header of that operation with result 0 somewhere in a segment, followed by
// `tail` as its payload after the result (and the data after that, for reads).
bool answered(const std::vector<std::string>& segs, uint16_t op, const std::string& after)
{
  for (const std::string& s : segs)
    for (std::size_t p = 0; p + head + 2 + after.size() <= s.size(); ++p) {
      const auto* b = reinterpret_cast<const unsigned char*>(s.data() + p);
      if (get_uint16_le(b) == 0x3535 && get_uint16_le(b + 4) == op &&
          get_uint16_le(b + head) == RES_SUCCESS &&
          s.compare(p + head + 2, after.size(), after) == 0)
        return true;
    }
  return false;
}

void check_read(const std::vector<std::string>& segs, ssize_t n, const std::vector<char>& buf,
                uint64_t asked)
{
  FUZZ_CHECK(n >= -1 && (n < 0 || static_cast<uint64_t>(n) <= asked),
             "read answered " + std::to_string(n) + " for " + std::to_string(asked));
  if (n <= 0)
    return;
  unsigned char count[4];
  set_uint32_le(static_cast<uint32_t>(n), count);
  // The count field, then the data, as the peer sent them.
  const std::string expect = std::string(reinterpret_cast<char*>(count), 4) +
                             std::string(buf.data(), static_cast<std::size_t>(n));
  FUZZ_CHECK(answered(segs, OP_READ_DISK, expect),
             "a read handed back " + std::to_string(n) + " bytes no response carried");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz::quiet_log();
  instant = new Instant_Clock;
  qorv::install_clock(instant);
  peer = new Peer;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const std::vector<std::string> segs = split(fuzz::text(data, size));
  peer->begin_input(segs);
  {
    FusionCompute_SOCK_Client client(1, 3, 2, 5, 5, 5);
    if (client.connect_cna("127.0.0.1", peer->port(), false, "token-of-the-resource", "")) {
      const bool opened = client.open_disk({}, "/vol/disk-1.img", FusionCompute_Open_Mode_READ);
      if (opened)
        FUZZ_CHECK(answered(segs, OP_OPEN_DISK, ""), "an open without a successful answer");
      for (const uint64_t asked : {4096ull, 1ull, 70000ull, 512ull}) {
        // Exactly the size asked for, so that a byte too many is an overflow ASan sees.
        std::vector<char> buf(asked);
        const ssize_t n = client.read_disk(buf.data(), asked * 3, asked);
        check_read(segs, n, buf, asked);
      }
      const std::vector<char> block(512, 'w');
      const ssize_t w = client.write_disk(block.data(), 0, block.size());
      FUZZ_CHECK(w == -1 || w == 0 || w == 512, std::to_string(w));
      if (w == 512)
        FUZZ_CHECK(answered(segs, OP_WRITE_DISK, ""), "a write without a successful answer");
      std::vector<char> buf(4096);
      check_read(segs, client.read_disk(buf.data(), 0, buf.size()), buf, buf.size());
      client.close();
    }
  }
  peer->end_input();
  return 0;
}
