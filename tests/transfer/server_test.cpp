// The CNA disk server answers golden request bytes with golden replies; it is the peer every
// other test here relies on, so its bytes are checked on their own, without the client.
#include "tests/transfer/cna_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// This is a plain TCP client on loopback, so the tests send and read raw bytes without the
// transfer client in between.
class Raw_Socket {
public:
  explicit Raw_Socket(uint16_t port)
  {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With a 5-second receive time-out, recv gives up on a silent server instead of hanging the
    // test.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw_Socket() { ::close(fd_); }
  bool ok() const { return ok_; }
  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. A short send counts as
  // failure.
  bool send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  // Exactly n bytes, or fewer when the peer closed or went quiet.
  Bytes recv(size_t n)
  {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t const r = ::recv(fd_, out.data() + got, n - got, 0);
      // 0 means the peer closed, and -1 covers the time-out. In either case the loop stops early.
      if (r <= 0)
        break;
      got += static_cast<size_t>(r);
    }
    // Shrinking to got lets callers compare sizes, so a 24-byte expectation fails against a
    // 20-byte reply.
    out.resize(got);
    return out;
  }

private:
  int fd_;
  bool ok_ = false;
};

// The request is 404 bytes: an 18-byte header, the file name in bytes 18 to 273, the token in
// bytes 274 to 401, and the flag at 402.
Bytes open_request(const char* file, const char* token, unsigned char flag)
{
  Bytes b = {0x35, 0x35, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
             0x82, 0x01, 0x00, 0x00, 0x4B, 0x70, 0xFD, 0x42};
  // resize zero-fills, so names and tokens shorter than their field end up NUL-padded.
  b.resize(18 + 386, 0);
  std::memcpy(b.data() + 18, file, std::strlen(file));
  std::memcpy(b.data() + 18 + 256, token, std::strlen(token));
  b[18 + 384] = flag;
  return b;
}

using Server_Bytes_Test = cna_test::Cna_Test;

TEST_F(Server_Bytes_Test, answers_golden_requests_with_golden_replies)
{
  start_server(false);
  // The fixed seed serves identical content on every run.
  std::string const content = cna_test::random_bytes(8192, 21);
  dir_.put("d.img", content);
  Raw_Socket s(server_->port());
  ASSERT_TRUE(s.ok());

  // One connection carries the whole sequence, so each reply must be read in full before the next
  // request, or later replies would be read at shifted offsets.
  ASSERT_TRUE(s.send(open_request("/d.img", kToken, 0)));
  EXPECT_EQ(s.recv(24), (Bytes{0x35, 0x35, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                               0x00, 0x00}));
  // Read 16 bytes at 4096 from handle 1.
  ASSERT_TRUE(s.send({0x35, 0x35, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00,
                      0x00, 0x00, 0x77, 0xD6, 0x8A, 0x28, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}));
  EXPECT_EQ(s.recv(24), (Bytes{0x35, 0x35, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                               0x00, 0x00}));
  // The data follows the 24-byte reply header and holds bytes 4096 to 4111 of the file.
  EXPECT_EQ(s.recv(16), Bytes(content.begin() + 4096, content.begin() + 4112));
  // Read past the end: out of boundary, no data.
  ASSERT_TRUE(s.send({0x35, 0x35, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00,
                      0x00, 0x00, 0x77, 0xD6, 0x8A, 0x28, 0x01, 0x00, 0x00, 0x00, 0x00, 0x20,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(s.recv(24), (Bytes{0x35, 0x35, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
                               0x00, 0x00}));
  // Write to a file opened for reading: refused, and its data consumed.
  ASSERT_TRUE(s.send({0x35, 0x35, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00,
                      0x00, 0x00, 0x52, 0xF2, 0x57, 0x2A, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0xEE, 0xEE}));
  // The close requests that follow still get well-formed replies. That shows the two trailing
  // bytes were consumed rather than read as the start of a header.
  EXPECT_EQ(s.recv(20), (Bytes{0x35, 0x35, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,
                               0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}));
  // Close handle 7 (unknown), then handle 1.
  ASSERT_TRUE(s.send({0x35, 0x35, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00,
                      0x00, 0x00, 0x6F, 0xE8, 0x20, 0x39, 0x07, 0x00, 0x00, 0x00}));
  EXPECT_EQ(s.recv(20), (Bytes{0x35, 0x35, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00,
                               0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00}));
  ASSERT_TRUE(s.send({0x35, 0x35, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00,
                      0x00, 0x00, 0x6F, 0xE8, 0x20, 0x39, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(s.recv(20), (Bytes{0x35, 0x35, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00,
                               0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(Server_Bytes_Test, refuses_opens_by_token_flag_and_path)
{
  start_server(false);
  dir_.put("d.img", std::string(4096, 'd'));
  struct Case {
    const char* file;
    const char* token;
    unsigned char flag;
    unsigned char result;
  };
  // The expected result byte for each case is: 3 for a wrong token, 4 for flag 2, and 2 for a
  // missing file or a path climbing out of the folder. A name without the leading slash opened
  // with flag 1 gets 0.
  const Case cases[] = {
      {"/d.img", "wrong", 0, 3},
      {"/d.img", kToken, 2, 4},
      {"/none.img", kToken, 0, 2},
      {"/../d.img", kToken, 0, 2},  // never outside the folder
      {"d.img", kToken, 1, 0},
  };
  // All cases share one connection, so each refused open must leave it usable for the next.
  Raw_Socket s(server_->port());
  ASSERT_TRUE(s.ok());
  for (const Case& c : cases) {
    ASSERT_TRUE(s.send(open_request(c.file, c.token, c.flag)));
    Bytes const reply = s.recv(24);
    ASSERT_EQ(reply.size(), 24u) << c.file;
    // The result is at index 18, and index 19 must be zero in every case.
    EXPECT_EQ(reply[18], c.result) << c.file << " " << c.token;
    EXPECT_EQ(reply[19], 0x00);
  }
}

TEST_F(Server_Bytes_Test, a_token_file_binds_tokens_to_a_file_a_mode_and_a_lifetime)
{
  // Expiries come from the real time(), not the fake clock. t-read and t-write stay valid for an
  // hour, while t-old expired ten seconds ago.
  long const later = static_cast<long>(time(nullptr)) + 3600;
  long const earlier = static_cast<long>(time(nullptr)) - 10;
  // The lines are tab-separated as token, path, mode and expiry. t-any gives only a token.
  std::string const tokens = dir_.put(
      "tokens", "# token file\n"
                "t-read\t/d.img\tr\t" + std::to_string(later) + "\n"
                "t-write\t/d.img\tw\t" + std::to_string(later) + "\n"
                "t-old\t/d.img\tr\t" + std::to_string(earlier) + "\n"
                "t-any\n");
  testbed::cna::Server_Options opts;
  // A non-empty list keeps start_server from adding kToken, so "fixed" is the only token besides
  // those in the file.
  opts.tokens = {"fixed"};
  // put returned "/tokens", so this is the folder path followed by "/tokens".
  opts.tokens_file = dir_.path() + tokens;
  start_server(false, opts);
  dir_.put("d.img", std::string(4096, 'd'));
  dir_.put("e.img", std::string(4096, 'e'));
  struct Case {
    const char* file;
    const char* token;
    unsigned char flag;
    unsigned char result;
  };
  // t-read opens d.img only with flag 0: flag 1 gives 4 and e.img gives 3. Expired t-old and the
  // empty token give 3. t-any and "fixed" both open e.img with flag 1.
  const Case cases[] = {
      {"/d.img", "t-read", 0, 0},  {"/d.img", "t-read", 1, 4}, {"/e.img", "t-read", 0, 3},
      {"/d.img", "t-write", 1, 0}, {"/d.img", "t-old", 0, 3},  {"/e.img", "t-any", 1, 0},
      {"/e.img", "fixed", 1, 0},   {"/d.img", "", 0, 3},
  };
  Raw_Socket s(server_->port());
  ASSERT_TRUE(s.ok());
  for (const Case& c : cases) {
    ASSERT_TRUE(s.send(open_request(c.file, c.token, c.flag)));
    Bytes const reply = s.recv(24);
    ASSERT_EQ(reply.size(), 24u);
    EXPECT_EQ(reply[18], c.result) << c.file << " " << c.token << " " << int(c.flag);
  }
}

TEST_F(Server_Bytes_Test, a_request_with_a_wrong_magic_ends_the_connection)
{
  start_server(false);
  Raw_Socket s(server_->port());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.send({0x36, 0x36, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00,
                      0x00, 0x00, 0x6F, 0xE8, 0x20, 0x39, 0x07, 0x00, 0x00, 0x00}));
  // This asks for more than one reply's worth. recv returns once the server closes, so only the
  // single 20-byte answer arrives.
  Bytes const reply = s.recv(64);
  ASSERT_EQ(reply.size(), 20u);  // one answer, then the end
  EXPECT_EQ(reply[18], 0x01);
}

} // namespace
