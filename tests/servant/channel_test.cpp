// Frames and the stream channel over real socket pairs: round trips, frames in pieces, broken
// and hostile streams, concurrent senders.
#include "platform/json/json_dump.h"
#include "platform/jsonrpc/json_rpc_frame.h"
#include "platform/jsonrpc/json_rpc_stream_channel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const ACE_Time_Value HANG_GUARD(30);

// A connected socket pair: `ours` goes to a channel, `theirs` stays raw.
struct Pair {
  int ours = -1;
  int theirs = -1;
  Pair()
  {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      ours = sv[0];
      theirs = sv[1];
    }
  }
  ~Pair() { close_theirs(); }
  void close_theirs()
  {
    if (theirs >= 0)
      ::close(theirs);
    theirs = -1;
  }
  void write_raw(const std::string& bytes) const
  {
    ASSERT_EQ(::write(theirs, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

std::string header(std::uint32_t n)
{
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string frame_of(const std::string& text)
{
  return header(static_cast<std::uint32_t>(text.size())) + text;
}

TEST(JSON_RPC_Frame, HeaderIsTheBigEndianLengthOfTheJsonText)
{
  JSON_RPC_Object notify;
  notify.type = JSON_RPC_Object::TYPE_NOTIFY;
  notify.method = std::string(300 - std::string(R"({"jsonrpc":"2.0","method":""})").size(), 'm');
  std::string frame;
  ASSERT_TRUE(encode_json_rpc_frame(notify, frame));
  ASSERT_EQ(frame.size(), 304u);
  EXPECT_EQ(frame.substr(0, 4), std::string("\x00\x00\x01\x2c", 4));
  EXPECT_EQ(frame.substr(4), R"({"jsonrpc":"2.0","method":")" + notify.method + R"("})");
}

TEST(JSON_RPC_Frame, EncoderRefusesTextOverTheLimit)
{
  std::string frame = "kept";
  EXPECT_FALSE(encode_json_rpc_frame(
      JSON_RPC_Object::request(1, "m", json_spirit::Value(std::string(100, 'x'))), frame, 64));
  EXPECT_EQ(frame, "kept");
}

TEST(JSON_RPC_Stream_Channel, RequestAndAnswersRoundTripWithSecretsRevealed)
{
  Pair p;
  JSON_RPC_Stream_Channel a(p.ours);
  JSON_RPC_Stream_Channel b(p.theirs);
  p.theirs = -1;  // owned by b

  json_spirit::Object params;
  params["user"] = "admin";
  params["password"] = json_spirit::Value(json_spirit::Secure_String("s3cret"));
  ASSERT_EQ(a.send(JSON_RPC_Object::request(7, "servant.test", params)), 0);
  JSON_RPC_Object got;
  ASSERT_EQ(b.recv(got, &HANG_GUARD), JSON_RPC_Stream_Channel::RECV_OK);
  EXPECT_EQ(got.type, JSON_RPC_Object::TYPE_REQUEST);
  EXPECT_EQ(got.id, json_spirit::Value(7));
  EXPECT_EQ(got.method, "servant.test");
  ASSERT_EQ(got.params.type(), json_spirit::obj_type);
  // The peer needs the secret itself, not its mask.
  EXPECT_EQ(json_spirit::write(got.params), R"({"password":"s3cret","user":"admin"})");

  JSON_RPC_Response r(got);
  r.result = json_spirit::Object{{"code", 0}};
  ASSERT_EQ(b.send(r), 0);
  ASSERT_EQ(b.send_error(-32602, got.id, nullptr, json_spirit::Value()), 0);
  EXPECT_EQ(b.messages_sent(), 2u);
  ASSERT_EQ(a.recv(got, &HANG_GUARD), JSON_RPC_Stream_Channel::RECV_OK);
  EXPECT_EQ(got.type, JSON_RPC_Object::TYPE_RESPONSE);
  EXPECT_EQ(json_spirit::write(got.result), R"({"code":0})");
  ASSERT_EQ(a.recv(got, &HANG_GUARD), JSON_RPC_Stream_Channel::RECV_OK);
  EXPECT_EQ(got.type, JSON_RPC_Object::TYPE_RESPONSE_ERROR);
  EXPECT_EQ(got.errnum, -32602);
  EXPECT_EQ(got.id, json_spirit::Value(7));

  b.close();
  EXPECT_EQ(a.recv(got, &HANG_GUARD), JSON_RPC_Stream_Channel::RECV_END);
}

TEST(JSON_RPC_Stream_Channel, FrameArrivingInPiecesIsKeptAcrossTimeouts)
{
  Pair p;
  JSON_RPC_Stream_Channel a(p.ours);
  const std::string frame = frame_of(R"({"jsonrpc":"2.0","id":"x","result":[1,2,3]})");
  const ACE_Time_Value none = ACE_Time_Value::zero;
  JSON_RPC_Object got;
  std::size_t done = 0;
  for (const std::size_t cut : {std::size_t(1), std::size_t(3), std::size_t(6), frame.size() - 1}) {
    p.write_raw(frame.substr(done, cut - done));
    done = cut;
    EXPECT_EQ(a.recv(got, &none), JSON_RPC_Stream_Channel::RECV_TIMEOUT) << "after " << cut;
  }
  p.write_raw(frame.substr(frame.size() - 1));
  ASSERT_EQ(a.recv(got, &HANG_GUARD), JSON_RPC_Stream_Channel::RECV_OK);
  EXPECT_EQ(got.id, json_spirit::Value("x"));
  EXPECT_EQ(json_spirit::write(got.result), "[1,2,3]");
}

TEST(JSON_RPC_Stream_Channel, BackToBackFramesAreReadOneByOne)
{
  Pair p;
  JSON_RPC_Stream_Channel a(p.ours);
  p.write_raw(frame_of(R"({"jsonrpc":"2.0","id":1,"result":1})") +
              frame_of(R"({"jsonrpc":"2.0","id":2,"result":2})"));
  p.close_theirs();
  JSON_RPC_Object got;
  ASSERT_EQ(a.recv(got, &HANG_GUARD), JSON_RPC_Stream_Channel::RECV_OK);
  EXPECT_EQ(got.id, json_spirit::Value(1));
  ASSERT_EQ(a.recv(got, &HANG_GUARD), JSON_RPC_Stream_Channel::RECV_OK);
  EXPECT_EQ(got.id, json_spirit::Value(2));
  EXPECT_EQ(a.recv(got, &HANG_GUARD), JSON_RPC_Stream_Channel::RECV_END);
}

TEST(JSON_RPC_Stream_Channel, BrokenStreamsFailAndCloseTheChannel)
{
  struct Case {
    const char* what;
    std::string bytes;
    bool peer_closes;
    JSON_RPC_Stream_Channel::Recv_Status status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"peer gone before any frame", "", true, JSON_RPC_Stream_Channel::RECV_END, "closed the channel"},
      {"header cut short", std::string("\0\0", 2), true, JSON_RPC_Stream_Channel::RECV_ERROR,
       "middle of a frame"},
      {"payload cut short", header(10) + "{\"a\"", true, JSON_RPC_Stream_Channel::RECV_ERROR,
       "middle of a frame"},
      {"empty frame", header(0), false, JSON_RPC_Stream_Channel::RECV_ERROR, "empty"},
      // Refused at the header, while the peer still holds its end open: nothing is allocated
      // for the announced size and nothing waits for its bytes.
      {"frame over the limit", header(1025), false, JSON_RPC_Stream_Channel::RECV_ERROR,
       "over the limit of 1024"},
      {"four gigabytes announced", header(0xffffffffu), false, JSON_RPC_Stream_Channel::RECV_ERROR,
       "over the limit"},
      {"not JSON", frame_of("hello"), false, JSON_RPC_Stream_Channel::RECV_ERROR, "not JSON"},
      {"JSON but no message", frame_of("[1]"), false, JSON_RPC_Stream_Channel::RECV_ERROR,
       "no JSON-RPC message"},
      {"wrong version", frame_of(R"({"jsonrpc":"1.0","id":1,"result":1})"), false,
       JSON_RPC_Stream_Channel::RECV_ERROR, "no JSON-RPC message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    JSON_RPC_Stream_Channel a(p.ours, 1024);
    if (!c.bytes.empty())
      p.write_raw(c.bytes);
    if (c.peer_closes)
      p.close_theirs();
    JSON_RPC_Object got;
    EXPECT_EQ(a.recv(got, &HANG_GUARD), c.status);
    EXPECT_NE(a.error().find(c.error), std::string::npos) << a.error();
    EXPECT_EQ(a.is_open(), c.status != JSON_RPC_Stream_Channel::RECV_ERROR);
    if (c.status == JSON_RPC_Stream_Channel::RECV_ERROR) {
      EXPECT_EQ(a.send(JSON_RPC_Object::request(1, "m", json_spirit::Value())), -1);
    }
  }
}

TEST(JSON_RPC_Stream_Channel, SendingToAGonePeerFailsWithoutASignal)
{
  Pair p;
  JSON_RPC_Stream_Channel a(p.ours);
  p.close_theirs();
  errno = 0;
  EXPECT_EQ(a.send(JSON_RPC_Object::request(1, "m", json_spirit::Value())), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(a.messages_sent(), 0u);
}

TEST(JSON_RPC_Stream_Channel, SendingOverTheLimitIsRefused)
{
  Pair p;
  JSON_RPC_Stream_Channel a(p.ours, 64);
  errno = 0;
  EXPECT_EQ(a.send(JSON_RPC_Object::request(1, "m", json_spirit::Value(std::string(100, 'x')))), -1);
  EXPECT_EQ(errno, EMSGSIZE);
}

TEST(JSON_RPC_Stream_Channel, SendToAPeerThatDoesNotReadTimesOut)
{
  Pair p;
  JSON_RPC_Stream_Channel a(p.ours);
  a.send_timeout(ACE_Time_Value(0, 100 * 1000));
  // Far more than a socket buffer holds; the peer never reads.
  const JSON_RPC_Object big =
      JSON_RPC_Object::request(1, "m", json_spirit::Value(std::string(8 << 20, 'x')));
  errno = 0;
  EXPECT_EQ(a.send(big), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(JSON_RPC_Stream_Channel, ConcurrentSendersNeverInterleaveFrames)
{
  Pair p;
  JSON_RPC_Stream_Channel a(p.ours);
  JSON_RPC_Stream_Channel b(p.theirs);
  p.theirs = -1;
  constexpr int THREADS = 4;
  constexpr int EACH = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < THREADS; ++t)
    senders.emplace_back([&a, t] {
      for (int i = 0; i < EACH; ++i) {
        // Large enough that one send takes several writes.
        JSON_RPC_Object n;
        n.type = JSON_RPC_Object::TYPE_NOTIFY;
        n.method = std::to_string(t);
        n.params = json_spirit::Value(std::string(100000, static_cast<char>('a' + t)));
        ASSERT_EQ(a.send(n), 0);
      }
    });
  std::vector<int> seen(THREADS, 0);
  for (int i = 0; i < THREADS * EACH; ++i) {
    JSON_RPC_Object got;
    ASSERT_EQ(b.recv(got, &HANG_GUARD), JSON_RPC_Stream_Channel::RECV_OK) << b.error();
    const int t = std::stoi(got.method);
    ASSERT_EQ(got.params.get_str(), std::string(100000, static_cast<char>('a' + t)));
    ++seen[t];
  }
  for (std::thread& s : senders)
    s.join();
  EXPECT_EQ(seen, std::vector<int>(THREADS, EACH));
  EXPECT_EQ(a.messages_sent(), static_cast<unsigned long>(THREADS * EACH));
}

} // namespace

namespace {

TEST(JSON_RPC_Stream_Channel, PipePairCarriesMessagesBothWays)
{
  int to_b[2], to_a[2];
  ASSERT_EQ(::pipe2(to_b, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_a, O_CLOEXEC), 0);
  JSON_RPC_Stream_Channel a(JSON_RPC_Stream_Channel::Pipe_Ends{to_a[0], to_b[1]});
  JSON_RPC_Stream_Channel b(JSON_RPC_Stream_Channel::Pipe_Ends{to_b[0], to_a[1]});
  ASSERT_EQ(a.send(JSON_RPC_Object::request("r1", "m", json_spirit::Object{{"k", 1}})), 0);
  JSON_RPC_Object got;
  ASSERT_EQ(b.recv(got, &HANG_GUARD), JSON_RPC_Stream_Channel::RECV_OK);
  EXPECT_EQ(got.id, json_spirit::Value("r1"));
  JSON_RPC_Response r(got);
  r.result = true;
  ASSERT_EQ(b.send(r), 0);
  ASSERT_EQ(a.recv(got, &HANG_GUARD), JSON_RPC_Stream_Channel::RECV_OK);
  EXPECT_EQ(got.result, json_spirit::Value(true));
  b.close();
  EXPECT_EQ(a.recv(got, &HANG_GUARD), JSON_RPC_Stream_Channel::RECV_END);
}

} // namespace
