// The servant channel's framing against a peer that sends any bytes. Byte 0 picks how they
// arrive: bits 0-1 the frame limit (32, 100, 4096 or 65536 bytes), bits 2-4 the size of the
// pieces handed to the decoder, bit 5 a pair of pipes instead of a socket pair for the channel.
// The rest is the peer's stream, read by a model of the format written here and by the decoder
// and the stream channel, which must agree with it: the same messages in the same order, a
// refusal exactly where a frame is empty, over the limit (refused at its header, before anything
// is allocated for it), cut short, or no JSON-RPC message, and a clean end only at a frame
// boundary. Every accepted message sent back through the channel decodes to itself.
#include "fuzz/fuzz_support.h"

#include "platform/jsonrpc/json_rpc_frame.h"
#include "platform/jsonrpc/json_rpc_stream_channel.h"

#include <sanitizer/allocator_interface.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

FUZZ_INIT()

namespace {

// The largest block allocated while `watching` is set, by any thread.
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

void on_malloc(const volatile void*, std::size_t size)
{
  if (!watching.load(std::memory_order_relaxed))
    return;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

void on_free(const volatile void*) {}

void setup_once()
{
  static const bool done = [] {
    // A channel that gives up closes its end while the peer may still write.
    signal(SIGPIPE, SIG_IGN);
    FUZZ_CHECK(__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0,
               "cannot watch allocations");
    return true;
  }();
  (void)done;
}

std::string describe(const JSON_RPC_Object& m)
{
  return json_spirit::write(m.to_json());
}

bool same(const JSON_RPC_Object& a, const JSON_RPC_Object& b)
{
  return a.type == b.type && a.id == b.id && a.method == b.method && a.params == b.params &&
         a.result == b.result && a.errnum == b.errnum && a.errmsg == b.errmsg && a.data == b.data;
}

// An error sent without a text goes out with one (every JSON-RPC error carries a message): read
// back, it equals the message it came from but for that text, which must not be empty.
bool same_once_sent(const JSON_RPC_Object& back, const JSON_RPC_Object& sent)
{
  if (sent.type != JSON_RPC_Object::TYPE_RESPONSE_ERROR || !sent.errmsg.empty())
    return same(back, sent);
  JSON_RPC_Object filled = sent;
  filled.errmsg = back.errmsg;
  return !back.errmsg.empty() && same(back, filled);
}

// What a peer's stream means, read straight from the format: 4-byte big-endian length, then
// that much JSON-RPC text; length 0 or over the limit is refused at the header.
struct Expected {
  enum End { CLEAN, REFUSED, CUT };
  std::vector<JSON_RPC_Object> messages;
  End end = CLEAN;
  std::size_t stop = 0;         // REFUSED: bytes read when the refusal comes; CUT: bytes there are
  std::size_t missing = 0;      // CUT: bytes the cut frame still lacks, header included
  bool at_header = false;       // REFUSED at a frame's header
  std::uint32_t announced = 0;  // ... which announced this length
};

Expected model(const std::string& s, std::uint32_t limit)
{
  Expected e;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t left = s.size() - pos;
    if (left < 4) {
      e.end = Expected::CUT;
      e.missing = 4 - left;
      e.stop = s.size();
      return e;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(s.data() + pos);
    const std::uint32_t len = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) |
                              (std::uint32_t(h[2]) << 8) | std::uint32_t(h[3]);
    if (len == 0 || len > limit) {
      e.end = Expected::REFUSED;
      e.at_header = true;
      e.announced = len;
      e.stop = pos + 4;
      return e;
    }
    if (left - 4 < len) {
      e.end = Expected::CUT;
      e.missing = len - (left - 4);
      e.stop = s.size();
      return e;
    }
    json_spirit::Value v;
    JSON_RPC_Object m;
    std::string why;
    if (!fuzz::parse_json(s.substr(pos + 4, len), v) || !m.from_json(v, why)) {
      e.end = Expected::REFUSED;
      e.stop = pos + 4 + len;
      return e;
    }
    e.messages.push_back(std::move(m));
    pos += 4 + len;
  }
  return e;
}

void check_message(const std::vector<JSON_RPC_Object>& want, std::size_t i, const JSON_RPC_Object& got,
                   const char* where)
{
  FUZZ_CHECK(i < want.size(), std::string(where) + " accepted a message the stream does not hold: " + describe(got));
  FUZZ_CHECK(same(got, want[i]), std::string(where) + " message " + std::to_string(i) + ": " + describe(got) +
                                     " instead of " + describe(want[i]));
}

// The decoder fed in pieces of `piece` bytes.
void run_decoder(const std::string& s, std::uint32_t limit, std::size_t piece, const Expected& e)
{
  JSON_RPC_Frame_Decoder d(limit);
  std::size_t consumed = 0, got = 0;
  bool failed = false;
  while (consumed < s.size() && !failed) {
    const std::size_t n = std::min(piece, s.size() - consumed);
    std::size_t pos = 0;
    while (pos < n) {
      FUZZ_CHECK(d.wanted() >= 1 && d.wanted() <= std::max<std::size_t>(limit, 4),
                 "wanted " + std::to_string(d.wanted()));
      const bool header_refusal = e.at_header && consumed + pos < e.stop && consumed + n >= e.stop;
      largest = 0;
      watching = header_refusal;
      std::size_t used = 0;
      const JSON_RPC_Frame_Decoder::Status st = d.feed(s.data() + consumed + pos, n - pos, used);
      watching = false;
      FUZZ_CHECK(used <= n - pos, "took more than it was given");
      pos += used;
      if (st == JSON_RPC_Frame_Decoder::FAILED) {
        FUZZ_CHECK(e.end == Expected::REFUSED && got == e.messages.size() && consumed + pos == e.stop,
                   "refused at " + std::to_string(consumed + pos) + " after " + std::to_string(got) +
                       " messages: " + d.error());
        FUZZ_CHECK(!d.error().empty(), "a refusal without a reason");
        // The header of an oversized frame is all that was read: nothing sized by it is reserved.
        // (Small blocks are the refusal's own text.)
        FUZZ_CHECK(!header_refusal || largest < std::max<std::size_t>(e.announced, 128),
                   "a refused header allocated " + std::to_string(largest.load()) + " bytes");
        failed = true;
        break;
      }
      if (st == JSON_RPC_Frame_Decoder::COMPLETE) {
        check_message(e.messages, got, d.take(), "the decoder");
        ++got;
        FUZZ_CHECK(d.at_boundary(), "not at a boundary after a message");
        continue;
      }
      FUZZ_CHECK(pos == n, "waits for more with bytes left over");
    }
    consumed += pos;
  }
  if (failed)
    return;
  FUZZ_CHECK(got == e.messages.size() && e.end != Expected::REFUSED,
             "missed a message or a refusal: " + std::to_string(got) + " messages");
  if (e.end == Expected::CLEAN)
    FUZZ_CHECK(d.at_boundary(), "a clean end not at a boundary");
  else
    FUZZ_CHECK(!d.at_boundary() && d.wanted() == e.missing,
               "a cut frame: wanted " + std::to_string(d.wanted()) + " of " + std::to_string(e.missing));
}

// Frames a peer sent back on `fd` until it closes (read by the peer thread).
std::string drain(int fd)
{
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
      out.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return out;
  }
}

// Writes from `off` on; false when the descriptor would block (the rest is left) or the channel
// closed its end (nothing more to write).
bool write_from(int fd, const std::string& s, std::size_t& off, bool socket)
{
  while (off < s.size()) {
    const ssize_t n = socket ? send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL)
                             : write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return false;
    if (n <= 0) {
      off = s.size();  // the channel gave up and closed its end
      return true;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The peer process: writes the stream, then reads what the channel sends back until it closes.
// What fits into the descriptor's buffer is written at once, so that most inputs need no thread.
class Peer {
public:
  Peer(const std::string& stream, bool pipes) : stream_(stream), pipes_(pipes) {}
  ~Peer()
  {
    if (thread_.joinable())
      thread_.join();
    if (out_ >= 0)
      close(out_);
    if (in_ >= 0)
      close(in_);
  }

  // Opens the pair and gives the channel its ends.
  std::unique_ptr<JSON_RPC_Stream_Channel> open(std::uint32_t limit)
  {
    if (pipes_) {
      int to_channel[2], from_channel[2];
      FUZZ_CHECK(pipe2(to_channel, O_CLOEXEC) == 0 && pipe2(from_channel, O_CLOEXEC) == 0, "no pipe");
      out_ = to_channel[1];
      in_ = from_channel[0];
      return std::make_unique<JSON_RPC_Stream_Channel>(
          JSON_RPC_Stream_Channel::Pipe_Ends{to_channel[0], from_channel[1]}, limit);
    }
    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "no socket pair");
    out_ = sv[0];
    in_ = dup(sv[0]);
    FUZZ_CHECK(in_ >= 0, "no descriptor");
    return std::make_unique<JSON_RPC_Stream_Channel>(sv[1], limit);
  }

  void write_stream()
  {
    const int flags = fcntl(out_, F_GETFL);
    FUZZ_CHECK(flags >= 0 && fcntl(out_, F_SETFL, flags | O_NONBLOCK) == 0, "cannot write without waiting");
    const bool all = write_from(out_, stream_, off_, !pipes_);
    // A socket's reading side shares these flags: the answers are read waiting.
    FUZZ_CHECK(fcntl(out_, F_SETFL, flags) == 0, "cannot write waiting");
    if (all)
      end_stream_i();
    else
      start_i();
  }

  // Reads the channel's answers while it sends them.
  void listen()
  {
    if (!thread_.joinable())
      start_i();
  }

  // Everything the channel sent, once it has closed its end.
  std::string answers()
  {
    if (thread_.joinable())
      thread_.join();
    else
      answers_ = drain(in_);
    return answers_;
  }

private:
  void start_i()
  {
    thread_ = std::thread([this] {
      write_from(out_, stream_, off_, !pipes_);
      end_stream_i();
      answers_ = drain(in_);
    });
  }

  void end_stream_i()
  {
    if (pipes_) {
      close(out_);
      out_ = -1;
    } else {
      shutdown(out_, SHUT_WR);
    }
  }

  const std::string& stream_;
  const bool pipes_;
  int out_ = -1;
  int in_ = -1;
  std::size_t off_ = 0;
  std::string answers_;
  std::thread thread_;
};

// The stream channel reading what a peer process writes, then answering with every message it
// accepted; the peer reads those frames back.
void run_channel(const std::string& s, std::uint32_t limit, bool pipes, const Expected& e)
{
  Peer peer(s, pipes);
  const std::unique_ptr<JSON_RPC_Stream_Channel> ch = peer.open(limit);
  peer.write_stream();

  std::vector<JSON_RPC_Object> got;
  const ACE_Time_Value hang_guard(20);
  for (;;) {
    JSON_RPC_Object m;
    const JSON_RPC_Stream_Channel::Recv_Status st = ch->recv(m, &hang_guard);
    FUZZ_CHECK(st != JSON_RPC_Stream_Channel::RECV_TIMEOUT, "a hang: no message nor end within 20 s");
    if (st == JSON_RPC_Stream_Channel::RECV_OK) {
      check_message(e.messages, got.size(), m, "the channel");
      got.push_back(std::move(m));
      continue;
    }
    FUZZ_CHECK(got.size() == e.messages.size(), "the channel ended after " + std::to_string(got.size()) + " messages");
    if (st == JSON_RPC_Stream_Channel::RECV_END) {
      FUZZ_CHECK(e.end == Expected::CLEAN, "a clean end in the middle of a frame or after a bad one");
      FUZZ_CHECK(ch->is_open(), "closed at a clean end");
    } else {
      FUZZ_CHECK(e.end != Expected::CLEAN, "an error on a well-formed stream: " + ch->error());
      FUZZ_CHECK(!ch->is_open() && !ch->error().empty(), "an error leaves the channel open or without a reason");
    }
    break;
  }
  // Back the other way: what the channel sends, a fresh decoder gives back unchanged.
  std::vector<JSON_RPC_Object> sent;
  if (ch->is_open() && !got.empty()) {
    peer.listen();
    for (const JSON_RPC_Object& m : got) {
      if (ch->send(m) == 0)
        sent.push_back(m);
      else
        FUZZ_CHECK(errno == EMSGSIZE, std::string("send failed: ") + std::strerror(errno));
    }
  }
  FUZZ_CHECK(ch->messages_sent() == sent.size(), "messages sent miscounted");
  ch->close();
  const Expected back = model(peer.answers(), limit);
  FUZZ_CHECK(back.end == Expected::CLEAN && back.messages.size() == sent.size(),
             "the channel sent frames that do not read back: " + std::to_string(back.messages.size()) +
                 " of " + std::to_string(sent.size()));
  for (std::size_t i = 0; i < sent.size(); ++i)
    FUZZ_CHECK(same_once_sent(back.messages[i], sent[i]),
               "the round trip message " + std::to_string(i) + ": " + describe(back.messages[i]) +
                   " instead of " + describe(sent[i]));
}

// Every accepted message framed again reads back as itself, whole, with nothing left over.
void run_round_trip(const std::vector<JSON_RPC_Object>& messages, std::uint32_t limit)
{
  for (const JSON_RPC_Object& m : messages) {
    std::string frame;
    if (!encode_json_rpc_frame(m, frame, limit)) {
      FUZZ_CHECK(json_spirit::write(m.to_json()).size() > limit, "a frame within the limit refused");
      continue;
    }
    FUZZ_CHECK(frame.size() >= 5 && frame.size() - 4 <= limit, "a frame over the limit encoded");
    JSON_RPC_Frame_Decoder d(limit);
    std::size_t used = 0;
    FUZZ_CHECK(d.feed(frame.data(), frame.size(), used) == JSON_RPC_Frame_Decoder::COMPLETE &&
                   used == frame.size(),
               "an encoded frame does not decode: " + d.error());
    const JSON_RPC_Object back = d.take();
    FUZZ_CHECK(same_once_sent(back, m), describe(back) + " instead of " + describe(m));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  setup_once();
  if (size < 1)
    return 0;
  // Small limits: a frame within the limit reserves its whole length at once, and the sanitizer makes
  // every large block slow; the default limit is only a bigger number.
  static const std::uint32_t limits[] = {32, 100, 4096, 65536};
  static const std::size_t pieces[] = {1, 2, 3, 4, 5, 7, 64, std::size_t(-1)};
  const std::uint32_t limit = limits[data[0] & 3];
  const std::size_t piece = pieces[(data[0] >> 2) & 7];
  const bool pipes = (data[0] & 0x20) != 0;
  const std::string stream = fuzz::text(data + 1, size - 1);

  const Expected e = model(stream, limit);
  run_decoder(stream, limit, piece, e);
  run_channel(stream, limit, pipes, e);
  run_round_trip(e.messages, limit);
  return 0;
}
