// The CNA client against the CNA disk server over real sockets: results and their log texts,
// whole-file transfers over TCP and TLS, provoked faults, TLS trust and the retry pacing.
#include "backup/fusioncompute/agent/client/sock/fusioncompute_sock_client.h"
#include "tests/transfer/cna_fixture.h"
#include "testbed/cna_server/cna_certificates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace fusioncompute {
namespace {

using cna_test::random_bytes;
using testbed::cna::Fault;
using testbed::cna::Fault_Kind;
using testbed::cna::Server_Options;
namespace wire = testbed::cna;

// 1 << 20 = 1048576 bytes; offsets, lengths and the byte counts in the expected log lines are
// built from it.
constexpr size_t kMiB = 1u << 20;
// An empty LUN list, passed to every open_disk call.
const Volume::LUN_WWNs kNoLuns;

// Fixture helpers over Cna_Test: building a client with a chosen retry count and time-out,
// connecting it, opening a disk, queueing server faults and checking read data.
class Client_Test : public cna_test::Cna_Test {
protected:
  // Slot time 1 s and a wide cap, so the pauses of three tries are 1, 2 (and 4).
  std::unique_ptr<FusionCompute_SOCK_Client> make_client(unsigned retries = 3, int timeout = 5)
  {
    // The 1 and 60 are the slot and cap that the comment above names; the same timeout value is
    // passed for all three time-out parameters.
    return std::make_unique<FusionCompute_SOCK_Client>(1, retries, 60, timeout, timeout, timeout);
  }

  bool connect(FusionCompute_SOCK_Client& c, bool tls, const std::string& token = kToken)
  {
    // With TLS the server's own certificate authority in PEM is handed over; plain TCP gets an
    // empty string.
    return c.connect_cna("127.0.0.1", server_->port(), tls, token, tls ? server_->ca_pem() : "");
  }

  // A connected client with the disk open.
  std::unique_ptr<FusionCompute_SOCK_Client> open_client(
      const std::string& file, FusionCompute_Open_Mode mode = FusionCompute_Open_Mode_READ,
      bool tls = false, int timeout = 5)
  {
    // EXPECT rather than ASSERT: gtest's ASSERT_* cannot be used in a function that returns a
    // value, so a failed connect or open is recorded and the test goes on.
    auto c = make_client(3, timeout);
    EXPECT_TRUE(connect(*c, tls));
    EXPECT_TRUE(c->open_disk(kNoLuns, file, mode));
    return c;
  }

  // Queues one fault at the server for operation op; value carries the fault's number, such as a
  // result code, a delay or a size, and count says how many requests it meets, with 0 used below
  // for a fault that meets every try.
  void add_fault(uint16_t op, Fault_Kind kind, uint32_t value = 0, uint32_t count = 1)
  {
    Fault f;
    f.operation = op;
    f.kind = kind;
    f.value = value;
    f.count = count;
    server_->faults().add(f);
  }

  // Reads [off, off + len) and compares it with the content.
  void expect_read(FusionCompute_SOCK_Client& c, const std::string& content, size_t off, size_t len)
  {
    std::vector<char> buf(len);
    ASSERT_EQ(c.read_disk(buf.data(), off, len), static_cast<ssize_t>(len));
    // Compares the buffer with content from off onward, so content must hold at least off + len
    // bytes.
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), content.begin() + off));
  }
};

// --- whole files, both transports ---------------------------------------------------------

class Transfer_Both : public Client_Test, public ::testing::WithParamInterface<bool> {};

TEST_P(Transfer_Both, reads_and_writes_a_whole_disk_file_byte_for_byte)
{
  bool const tls = GetParam();
  start_server(tls);
  // 16 MiB plus 12345 bytes, so the 2 MiB reads below end with a short ninth read of 12345 bytes.
  std::string const content = random_bytes(16 * kMiB + 12345, 7);
  std::string const file = dir_.put("disk.img", content);
  // A zero-filled target of the same size, for the write direction.
  std::string const target = dir_.put("target.img", std::string(content.size(), '\0'));

  auto reader = open_client(file, FusionCompute_Open_Mode_READ, tls);
  std::string got(content.size(), '\0');
  for (size_t off = 0; off < content.size();) {
    // Cuts the last chunk to what is left: after eight full 2 MiB reads, 12345 bytes.
    size_t const len = std::min(2 * kMiB, content.size() - off);
    ASSERT_EQ(reader->read_disk(&got[off], off, len), static_cast<ssize_t>(len)) << off;
    off += len;
  }
  EXPECT_TRUE(got == content);
  EXPECT_TRUE(reader->close());

  // The restore direction, in units larger than the socket buffers.
  auto writer = open_client(target, FusionCompute_Open_Mode_WRITE, tls);
  for (size_t off = 0; off < content.size();) {
    // 8 MiB writes: two full ones, then the last 12345 bytes.
    size_t const len = std::min(8 * kMiB, content.size() - off);
    ASSERT_EQ(writer->write_disk(&content[off], off, len), static_cast<ssize_t>(len)) << off;
    off += len;
  }
  EXPECT_TRUE(writer->close());
  EXPECT_TRUE(dir_.read("target.img") == content);
  // One close request from the reader and one from the writer.
  EXPECT_EQ(server_->request_count(wire::kOpClose), 2u);
  // No pause was recorded, so no request in either direction was retried.
  EXPECT_TRUE(clock_.sleeps().empty());
}

// The suffix names each instance tcp or tls.
INSTANTIATE_TEST_SUITE_P(Tcp_And_Tls, Transfer_Both, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "tcp"; });

TEST_F(Client_Test, several_disks_transfer_at_once_each_with_its_own_client)
{
  start_server(true);
  constexpr int kDisks = 4;
  std::vector<std::string> contents, files;
  for (int i = 0; i < kDisks; ++i) {
    contents.push_back(random_bytes(4 * kMiB, 100 + i));
    files.push_back(dir_.put("disk" + std::to_string(i) + ".img", contents.back()));
  }
  // vector<int> rather than vector<bool>: each thread writes its own element, and vector<bool>
  // packs elements into shared bits, so writes to neighbours from different threads would race.
  std::vector<int> ok(kDisks, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDisks; ++i)
    threads.emplace_back([&, i] {
      // Each thread builds its own client with the same arguments make_client() uses by default:
      // slot 1, 3 retries, cap 60 and 5 s time-outs.
      FusionCompute_SOCK_Client client(1, 3, 60, 5, 5, 5);
      if (!client.connect_cna("127.0.0.1", server_->port(), true, kToken, server_->ca_pem()) ||
          !client.open_disk(kNoLuns, files[i], FusionCompute_Open_Mode_READ))
        return;
      std::string got(contents[i].size(), '\0');
      for (size_t off = 0; off < got.size(); off += kMiB)
        if (client.read_disk(&got[off], off, kMiB) != static_cast<ssize_t>(kMiB))
          return;
      // Set only when every 1 MiB read returned its full length, the bytes match and close()
      // succeeded.
      ok[i] = got == contents[i] && client.close();
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok, std::vector<int>(kDisks, 1));
}

// --- results and their messages -----------------------------------------------------------

TEST_F(Client_Test, open_results_give_their_messages)
{
  start_server(false);
  std::string const file = dir_.put("disk.img", random_bytes(kMiB, 1));
  struct Case {
    int injected;  // -1: none, the server decides
    std::string token, file, message;
  };
  const Case cases[] = {
      {-1, kToken, file, "Successfully opened remote disk '/disk.img', result: 0\n"},
      {1, kToken, file,
       "Failed to open remote disk '/disk.img' because of error operation, result: 1.\n"},
      {2, kToken, file,
       "Failed to open remote disk '/disk.img' because of file not found, result: 2.\n"},
      {3, kToken, file,
       "Failed to open remote disk '/disk.img' because of error token, result: 3. Please check "
       "authentication information.\n"},
      {4, kToken, file,
       "Failed to open remote disk '/disk.img' because of unexpected result: 4.\n"},
      {1000, kToken, file,
       "Failed to open remote disk '/disk.img' because of unexpected result: 1000.\n"},
      {-1, "not-the-token", file,
       "Failed to open remote disk '/disk.img' because of error token, result: 3. Please check "
       "authentication information.\n"},
      {-1, kToken, "/missing.img",
       "Failed to open remote disk '/missing.img' because of file not found, result: 2.\n"},
  };
  for (const Case& c : cases) {
    server_->faults().clear();
    log_.clear();
    if (c.injected >= 0)
      add_fault(wire::kOpOpen, Fault_Kind::result, static_cast<uint32_t>(c.injected));
    auto client = make_client();
    ASSERT_TRUE(connect(*client, false, c.token));
    // Only the case with no injected result, the right token and the existing file may succeed.
    EXPECT_EQ(client->open_disk(kNoLuns, c.file, FusionCompute_Open_Mode_READ), c.injected <= 0 &&
              c.token == kToken && c.file == file) << c.message;
    // A line that starts with "Success" is expected at LM_INFO, any other at LM_ERROR.
    ACE_Log_Priority const p = c.message.rfind("Success", 0) == 0 ? LM_INFO : LM_ERROR;
    EXPECT_EQ(count_line(p, c.message), 1u) << c.message;
  }
  EXPECT_TRUE(clock_.sleeps().empty());  // an open is never retried
}

TEST_F(Client_Test, a_read_or_write_refused_with_a_plain_failure_is_not_retried)
{
  start_server(false);
  std::string const content = random_bytes(4 * kMiB, 2);
  std::string const file = dir_.put("disk.img", content);
  auto client = open_client(file, FusionCompute_Open_Mode_WRITE);
  std::vector<char> buf(kMiB);
  // For each of these result codes the read and the write must fail at once, with no pause.
  for (int code : {5, 6, 7, 9, 1000}) {
    server_->faults().clear();
    server_->clear_requests();
    log_.clear();
    add_fault(wire::kOpRead, Fault_Kind::result, static_cast<uint32_t>(code));
    // A refused read returns -1, not a short count.
    EXPECT_EQ(client->read_disk(buf.data(), 0, buf.size()), -1);
    EXPECT_EQ(count_line(LM_ERROR, "Failed to read remote disk from FusionCompute, error: " +
                                       std::to_string(code) + "\n"), 1u) << code;
    add_fault(wire::kOpWrite, Fault_Kind::result, static_cast<uint32_t>(code));
    EXPECT_EQ(client->write_disk(buf.data(), 0, buf.size()), -1);
    EXPECT_EQ(count_line(LM_ERROR, "Failed to write data to remote disk, error: " +
                                       std::to_string(code) + "\n"), 1u) << code;
    // Two requests since clear_requests: the read and the write, each sent once.
    EXPECT_EQ(server_->request_count(0), 2u) << code;
  }
  // The stream stayed in step: the same connection goes on serving.
  server_->faults().clear();
  // The read after all the refusals still gets the right bytes over the first connection.
  expect_read(*client, content, kMiB, kMiB);
  EXPECT_EQ(server_->connections(), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(Client_Test, read_failed_is_retried_along_the_backoff_without_a_sleep_after_the_last_try)
{
  start_server(false);
  std::string const content = random_bytes(4 * kMiB, 3);
  auto client = open_client(dir_.put("disk.img", content));
  std::vector<char> buf(kMiB);

  // Count 0: the fault meets every read, so every try fails.
  add_fault(wire::kOpRead, Fault_Kind::result, wire::kReadFailed, 0);
  EXPECT_EQ(client->read_disk(buf.data(), 0, buf.size()), -1);
  // Three tries in all, the retry count make_client() uses by default.
  EXPECT_EQ(server_->request_count(wire::kOpRead), 3u);
  // Pauses double from the 1 s slot: 1 after the first try, 2 after the second, none after the
  // third, since no try follows it.
  EXPECT_EQ(clock_.sleeps(), (std::vector<long>{1, 2}));
  EXPECT_EQ(count_line(LM_ERROR, "Failed to read disk from FusionCompute, try again after 1 seconds\n"), 1u);
  EXPECT_EQ(count_line(LM_ERROR, "Failed to read disk from FusionCompute, try again after 2 seconds\n"), 1u);
  // One closing line after the last try, next to the two try-again lines.
  EXPECT_EQ(count_line(LM_ERROR, "Failed to read remote disk from FusionCompute, error: 8\n"), 1u);

  // Failed once, then served: the same request goes again and the data arrives.
  server_->faults().clear();
  server_->clear_requests();
  // Count 1: only the first read meets the fault, the retry is served.
  add_fault(wire::kOpRead, Fault_Kind::result, wire::kReadFailed, 1);
  expect_read(*client, content, 2 * kMiB, kMiB);
  auto const reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The retry sends the same offset and count as the refused request.
  EXPECT_EQ(reqs[0].offset, reqs[1].offset);
  EXPECT_EQ(reqs[0].count, reqs[1].count);
  // The clock keeps its earlier pauses, so the single 1 s pause of this retry is appended after 1
  // and 2.
  EXPECT_EQ(clock_.sleeps(), (std::vector<long>{1, 2, 1}));
}

TEST_F(Client_Test, write_failed_once_sends_request_and_data_again)
{
  start_server(false);
  std::string const target = dir_.put("target.img", std::string(4 * kMiB, '\0'));
  std::string const data = random_bytes(3 * kMiB, 4);
  auto client = open_client(target, FusionCompute_Open_Mode_WRITE);
  // Count 1: only the first write is refused.
  add_fault(wire::kOpWrite, Fault_Kind::result, wire::kWriteFailed, 1);
  EXPECT_EQ(client->write_disk(data.data(), kMiB, data.size()), static_cast<ssize_t>(data.size()));
  auto const reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);  // open, write, write
  // Both writes carry offset kMiB, and the repeated one carries the whole 3 MiB again.
  EXPECT_EQ(reqs[1].offset, kMiB);
  EXPECT_EQ(reqs[2].offset, kMiB);
  EXPECT_EQ(reqs[2].count, data.size());
  EXPECT_EQ(clock_.sleeps(), (std::vector<long>{1}));
  // 1048576 is kMiB and 3145728 is 3 * kMiB, the offset and length of the refused write.
  EXPECT_EQ(count_line(LM_ERROR, "Failed to write data to remote disk, offset: 1048576, length: "
                                 "3145728. Try again after 1 seconds.\n"), 1u);
  // The first MiB stays zero, and the next 3 MiB are the data, written once by the retry.
  EXPECT_TRUE(dir_.read("target.img") == std::string(kMiB, '\0') + data);
}

TEST_F(Client_Test, close_drops_the_connection_whatever_came_before)
{
  // How the disk was left before close(), whether close() then succeeds, and the close
  // requests sent in all.
  struct Case {
    const char* name;
    std::function<void(FusionCompute_SOCK_Client&)> before;
    bool refuse_close;  // the host answers the first close with "unknown handle"
    bool ok;
    size_t closes;
  };
  // Third case: close_disk meets the one refusal, so close() sends a second close that is answered
  // and succeeds, 2 requests; fourth case: close() meets the refusal itself and fails after 1
  // request.
  const std::vector<Case> cases = {
      {"disk open", [](FusionCompute_SOCK_Client&) {}, false, true, 1},
      {"after close_disk", [](FusionCompute_SOCK_Client& c) { EXPECT_TRUE(c.close_disk()); }, false,
       true, 1},
      {"after a close answered 5",
       [](FusionCompute_SOCK_Client& c) { EXPECT_FALSE(c.close_disk()); }, true, true, 2},
      {"close answered 5", [](FusionCompute_SOCK_Client&) {}, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Started again for each case; the per-case close counts below depend on it.
    start_server(false);
    std::string const file = dir_.put("disk.img", random_bytes(kMiB, 5));
    auto client = open_client(file);
    if (c.refuse_close)
      add_fault(wire::kOpClose, Fault_Kind::result, wire::kHandleNotExist);
    c.before(*client);
    EXPECT_EQ(client->close(), c.ok);
    EXPECT_EQ(server_->request_count(wire::kOpClose), c.closes);
    // No connection is left: the client has no session to read through.
    char buf[4];
    log_.clear();
    EXPECT_EQ(client->read_disk(buf, 0, sizeof buf), -1);
    // The read fails on the "sess_ is NULL" precondition: close() left no session in any case.
    EXPECT_TRUE(check_failed("sess_ is NULL")) << all_log_text();
    // A closed client connects and opens again.
    ASSERT_TRUE(connect(*client, false));
    // The same client object connects and opens again after close().
    EXPECT_TRUE(client->open_disk(kNoLuns, file, FusionCompute_Open_Mode_READ));
  }
}

TEST_F(Client_Test, a_read_after_a_dropped_connection_fails_with_one_plain_line)
{
  start_server(false);
  std::string const file = dir_.put("disk.img", random_bytes(kMiB, 6));
  auto client = make_client();
  ASSERT_TRUE(connect(*client, false));
  // The open's answer is cut off: the connection goes, and no disk is left to open again.
  add_fault(wire::kOpOpen, Fault_Kind::close);
  EXPECT_FALSE(client->open_disk(kNoLuns, file, FusionCompute_Open_Mode_READ));
  log_.clear();
  char buf[4];
  EXPECT_EQ(client->read_disk(buf, 0, sizeof buf), -1);
  EXPECT_EQ(client->write_disk(buf, 0, sizeof buf), -1);
  // The dropped connection also fails this open, and neither the read nor the write reaches the
  // server.
  EXPECT_FALSE(client->open_disk(kNoLuns, file, FusionCompute_Open_Mode_READ));
  EXPECT_EQ(server_->request_count(wire::kOpRead) + server_->request_count(wire::kOpWrite), 0u);
  // Each of the three calls logs exactly one line naming the dropped connection and its address.
  for (const char* what : {"read", "write data to", "open"})
    EXPECT_EQ(count_line(LM_ERROR, std::string("Failed to ") + what +
                                       " remote disk: the connection to CNA[127.0.0.1:" +
                                       std::to_string(server_->port()) + "] was dropped.\n"),
              1u)
        << all_log_text();
  // The dropped connection is reported in plain lines, not as an unexpected error.
  EXPECT_EQ(log_.count("Unexpected error"), 0u) << all_log_text();
}

TEST_F(Client_Test, a_refused_close_keeps_the_disk_open)
{
  start_server(false);
  auto client = open_client(dir_.put("disk.img", random_bytes(kMiB, 5)));
  // The fault meets only the first close.
  add_fault(wire::kOpClose, Fault_Kind::result, wire::kHandleNotExist);
  EXPECT_FALSE(client->close_disk());
  EXPECT_EQ(count_line(LM_ERROR, "Failed to close remote disk, error: 5\n"), 1u);
  // The second close_disk is answered and closes the disk.
  EXPECT_TRUE(client->close_disk());     // the same handle again, now closed
  EXPECT_FALSE(client->close_disk());    // nothing open any more: nothing sent
  auto const reqs = server_->requests();
  // Open, refused close, accepted close: three requests, since the third close_disk sent nothing.
  ASSERT_EQ(reqs.size(), 3u);
  // The accepted close reused the refused close's handle.
  EXPECT_EQ(reqs[1].handle, reqs[2].handle);
  EXPECT_EQ(reqs[2].header.operation, wire::kOpClose);
}

// --- faults that break the stream ---------------------------------------------------------

TEST_F(Client_Test, a_reply_that_breaks_the_stream_fails_the_read_and_the_retry_reopens)
{
  start_server(false);
  std::string const content = random_bytes(8 * kMiB, 6);
  std::string const file = dir_.put("disk.img", content);
  struct Case {
    const char* name;
    Fault_Kind kind;
    uint32_t value;
    std::string message;  // start of the logged failure
  };
  const Case cases[] = {
      {"short reply", Fault_Kind::short_reply, 0, "Failed to recv read remote disk data."},
      {"closed mid-reply", Fault_Kind::close, 0, "Failed to recv read remote disk data."},
      {"oversized reply", Fault_Kind::oversized, 4096,
       "Failed to read remote disk: the response announces 1052672 bytes, 1048576 were asked for."},
      {"wrong magic", Fault_Kind::bad_magic, 0, "Unexpected response from CNA[127.0.0.1:"},
      {"wrong operation", Fault_Kind::bad_operation, 0, "Unexpected response from CNA[127.0.0.1:"},
      {"late reply", Fault_Kind::delay, 1500, "Failed to recv read remote disk response. bytes: -1"},
  };
  // Time-out 1 s, so the 1500 ms delay of the late-reply case exceeds it.
  auto client = open_client(file, FusionCompute_Open_Mode_READ, false, 1);
  // Opens made so far; each case adds one reopen on a new connection.
  size_t opens = 1;
  for (const Case& c : cases) {
    server_->faults().clear();
    log_.clear();
    add_fault(wire::kOpRead, c.kind, c.value);
    // The caller's buffer holds exactly what was asked, plus a guard.
    std::vector<unsigned char> buf(kMiB + 4096, 0xAB);
    EXPECT_EQ(client->read_disk(buf.data(), kMiB, kMiB), -1) << c.name;
    // The guard bytes past the asked 1 MiB are untouched, even by the oversized reply.
    EXPECT_TRUE(std::all_of(buf.begin() + kMiB, buf.end(), [](unsigned char b) { return b == 0xAB; }))
        << c.name;
    bool found = false;
    for (const auto& l : log_.lines())
      found = found || (l.priority == LM_ERROR && l.text.rfind(c.message, 0) == 0);
    EXPECT_TRUE(found) << c.name << "\n" << all_log_text();
    // The next read reconnects, opens the disk again and gets the right bytes, never the
    // late or surplus bytes of the broken exchange.
    expect_read(*client, content, 3 * kMiB, kMiB);
    ++opens;
    // One more open and one more connection per case: the failed exchange's connection is not
    // reused.
    EXPECT_EQ(server_->request_count(wire::kOpOpen), opens) << c.name;
    EXPECT_EQ(server_->connections(), opens) << c.name;
  }
  EXPECT_TRUE(client->close());
}

TEST_F(Client_Test, a_refused_reopen_fails_every_read_until_a_reopen_succeeds)
{
  start_server(false);
  std::string const content = random_bytes(2 * kMiB, 14);
  auto client = open_client(dir_.put("disk.img", content));
  std::vector<char> buf(kMiB);
  // Drops the connection during the read, so the next call must reconnect and reopen.
  add_fault(wire::kOpRead, Fault_Kind::close);
  EXPECT_EQ(client->read_disk(buf.data(), 0, kMiB), -1);
  // Reconnected, but the service refuses to open the disk again: no read or write may pass
  // for one that asked nothing.
  add_fault(wire::kOpOpen, Fault_Kind::result, wire::kOperationError, 2);
  EXPECT_EQ(client->read_disk(buf.data(), 0, kMiB), -1);
  EXPECT_EQ(client->write_disk(buf.data(), 0, kMiB), -1);
  // Three opens: the first one and the two refused reopens.
  EXPECT_EQ(server_->request_count(wire::kOpOpen), 3u);
  // The next try opens it and reads the right bytes.
  expect_read(*client, content, kMiB, kMiB);
  // The fourth open succeeds, and the read gets the bytes at kMiB.
  EXPECT_EQ(server_->request_count(wire::kOpOpen), 4u);
  EXPECT_TRUE(client->close());
}

TEST_F(Client_Test, a_delay_within_the_receive_time_out_is_only_a_delay)
{
  start_server(false);
  std::string const content = random_bytes(2 * kMiB, 7);
  // Time-out 2 s, so the 300 ms delay stays within it.
  auto client = open_client(dir_.put("disk.img", content), FusionCompute_Open_Mode_READ, false, 2);
  add_fault(wire::kOpRead, Fault_Kind::delay, 300);
  expect_read(*client, content, 0, 2 * kMiB);
  // The delayed read kept the first connection.
  EXPECT_EQ(server_->connections(), 1u);
}

TEST_F(Client_Test, a_write_reply_with_a_wrong_length_fails_the_write)
{
  start_server(false);
  std::string const target = dir_.put("target.img", std::string(2 * kMiB, '\0'));
  auto client = open_client(target, FusionCompute_Open_Mode_WRITE);
  std::string const data = random_bytes(kMiB, 8);
  add_fault(wire::kOpWrite, Fault_Kind::oversized, 4);  // data_length 6 with result 0
  EXPECT_EQ(client->write_disk(data.data(), 0, data.size()), -1);
  // A write whose reply length is wrong fails with one line and is not retried on that stream.
  EXPECT_EQ(count_line(LM_ERROR, "Failed to receive the result of writing disk.\n"), 1u);
  EXPECT_EQ(client->write_disk(data.data(), kMiB, data.size()), static_cast<ssize_t>(data.size()));
  // The second write succeeds on a new connection: two in all.
  EXPECT_EQ(server_->connections(), 2u);
}

class Stall_Both : public Client_Test, public ::testing::WithParamInterface<bool> {};

TEST_P(Stall_Both, a_stalled_peer_cannot_hang_the_writer)
{
  bool const tls = GetParam();
  start_server(tls);
  size_t const size = 64 * kMiB;  // far more than the socket buffers hold
  std::string const target = dir_.put("target.img", std::string(size, '\0'));
  // Time-out 1 s.
  auto client = open_client(target, FusionCompute_Open_Mode_WRITE, tls, 1);
  add_fault(wire::kOpWrite, Fault_Kind::stall);
  std::string const data(size, 'x');
  auto const t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client->write_disk(data.data(), 0, data.size()), -1);
  // 60 s is far above the 1 s time-out, so only a write that never ends fails this check.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60))
      << "hang: a write to a stalled server did not time out";
  bool found = false;
  for (const auto& l : log_.lines())
    found = found || l.text.rfind("Failed to send block data to FusionCompute.", 0) == 0;
  EXPECT_TRUE(found) << all_log_text();
}

INSTANTIATE_TEST_SUITE_P(Tcp_And_Tls, Stall_Both, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "tcp"; });

TEST_F(Client_Test, a_stalled_read_times_out)
{
  start_server(true);
  auto client = open_client(dir_.put("disk.img", random_bytes(kMiB, 9)),
                            FusionCompute_Open_Mode_READ, true, 1);
  add_fault(wire::kOpRead, Fault_Kind::stall);
  std::vector<char> buf(kMiB);
  EXPECT_EQ(client->read_disk(buf.data(), 0, buf.size()), -1);
  // The stalled read ends with bytes -1 and errno ETIME.
  EXPECT_EQ(count_line(LM_ERROR, "Failed to recv read remote disk response. bytes: -1, errno: " +
                                     std::to_string(ETIME) + "\n"), 1u)
      << all_log_text();
}

TEST_F(Client_Test, a_read_reply_whose_length_does_not_fit_its_result_drops_the_connection)
{
  start_server(false);
  // The first 24 bytes of the disk look like a read reply announcing 4096 bytes: a reply that
  // carried them as surplus data would answer the next request with the wrong bytes.
  std::string forged(24, '\0');
  // Writes the low n bytes of v at offset at, least significant byte first.
  auto const put = [&forged](size_t at, uint32_t v, size_t n) {
    for (size_t i = 0; i < n; ++i)
      forged[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, 0x3535, 2);
  put(4, wire::kOpRead, 2);
  put(6, 1, 4);
  put(10, 6, 4);
  put(20, 4096, 4);
  // The forged 24 bytes, 4096 'F' bytes, then 1 MiB of random bytes.
  std::string const content = forged + std::string(4096, 'F') + random_bytes(kMiB, 15);
  std::string const file = dir_.put("disk.img", content);
  struct Case {
    const char* name;
    Fault_Kind kind;
    uint32_t value;
  };
  // Both results are failures that still carry data.
  const Case cases[] = {
      {"read failed, with data", Fault_Kind::result_with_data, wire::kReadFailed},
      {"operation error, with data", Fault_Kind::result_with_data, wire::kOperationError},
  };
  auto client = open_client(file);
  size_t opens = 1;
  for (const Case& c : cases) {
    server_->faults().clear();
    log_.clear();
    add_fault(wire::kOpRead, c.kind, c.value);
    // 24 + 4096 = 4120 bytes, the length the expected line names.
    std::vector<char> buf(24 + 4096);
    EXPECT_EQ(client->read_disk(buf.data(), 0, buf.size()), -1) << c.name;
    EXPECT_EQ(count_line(LM_ERROR, "Unexpected response from CNA[127.0.0.1:" +
                                       std::to_string(server_->port()) + "]: result " +
                                       std::to_string(c.value) + " with 4120 bytes of data.\n"),
              1u) << c.name << "\n" << all_log_text();
    // Never retried on the same stream; the next read opens the disk again.
    EXPECT_EQ(server_->request_count(wire::kOpRead), 1u) << c.name;
    // The reopened read gets the forged header and the F bytes back as data.
    expect_read(*client, content, 0, 24 + 4096);
    ++opens;
    EXPECT_EQ(server_->connections(), opens) << c.name;
    // Cleared so that the next case's read count starts from 0.
    server_->clear_requests();
  }

  // Open and close replies longer than their kind: the stream is out of step.
  server_->faults().clear();
  log_.clear();
  // The close reply's payload grows by 4, from 2 to 6 bytes.
  add_fault(wire::kOpClose, Fault_Kind::oversized, 4);
  EXPECT_FALSE(client->close_disk());
  EXPECT_EQ(count_line(LM_ERROR, "Unexpected response from CNA[127.0.0.1:" +
                                     std::to_string(server_->port()) +
                                     "]: payload of 6 bytes, expected 2.\n"), 1u)
      << all_log_text();
  // A new client and connection for the open check, since the close left the first stream out of
  // step.
  auto fresh = make_client();
  ASSERT_TRUE(connect(*fresh, false));
  // The open reply's payload grows by 4, from 6 to 10 bytes.
  add_fault(wire::kOpOpen, Fault_Kind::oversized, 4);
  EXPECT_FALSE(fresh->open_disk(kNoLuns, file, FusionCompute_Open_Mode_READ));
  EXPECT_EQ(count_line(LM_ERROR, "Unexpected response from CNA[127.0.0.1:" +
                                     std::to_string(server_->port()) +
                                     "]: payload of 10 bytes, expected 6.\n"), 1u)
      << all_log_text();
}

TEST_F(Client_Test, a_read_answered_with_no_data_fails)
{
  start_server(false);
  std::string const content = random_bytes(kMiB, 16);
  auto client = open_client(dir_.put("disk.img", content));
  add_fault(wire::kOpRead, Fault_Kind::no_data);
  std::vector<char> buf(4096);
  EXPECT_EQ(client->read_disk(buf.data(), 0, buf.size()), -1);
  EXPECT_EQ(count_line(LM_ERROR, "Failed to read remote disk: the response carries no data, 4096 "
                                 "bytes were asked for.\n"), 1u) << all_log_text();
  // Nothing followed the reply: the stream is in step and goes on.
  expect_read(*client, content, 4096, 4096);
  // Still one connection: the empty reply did not reconnect.
  EXPECT_EQ(server_->connections(), 1u);
}

TEST_F(Client_Test, a_file_name_or_token_longer_than_its_field_is_refused_unsent)
{
  start_server(false);
  struct Case {
    size_t file_length;
    size_t token_length;
    bool sent;
    const char* message;  // logged when refused
    size_t zero_at = 0;   // a zero byte in the file name here, when not 0
  };
  // 256 and 128 bytes are the longest file name and token that are sent; one byte more is refused
  // before sending.
  const Case cases[] = {
      {256, 10, true, nullptr},
      {10, 128, true, nullptr},
      {257, 10, false, "the file name is longer than 256 bytes"},
      {10, 129, false, "the token is longer than 128 bytes"},
      {10, 10, false, "the file name holds a zero byte", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.file_length) + "/" + std::to_string(c.token_length));
    server_->clear_requests();
    log_.clear();
    auto client = make_client();
    ASSERT_TRUE(connect(*client, false, std::string(c.token_length, 't')));
    // A name of file_length bytes: "/" and file_length - 1 letters.
    std::string name = "/" + std::string(c.file_length - 1, 'n');
    if (c.zero_at != 0)
      name[c.zero_at] = '\0';
    // The server knows neither: a request that is sent is refused there.
    EXPECT_FALSE(client->open_disk(kNoLuns, name, FusionCompute_Open_Mode_READ));
    EXPECT_EQ(server_->request_count(wire::kOpOpen), c.sent ? 1u : 0u);
    if (c.message != nullptr) {
      // c_str() stops at the zero byte, so with zero_at 5 the logged name is "/nnnn".
      EXPECT_EQ(count_line(LM_ERROR, "Failed to open remote disk '" + std::string(name.c_str()) +
                                         "': " + c.message + ".\n"), 1u) << all_log_text();
    }
  }
}

// A peer that keeps a transfer barely moving: the time-out bounds the whole reply or the whole
// send, not each socket call.
class Drip_Both : public Client_Test, public ::testing::WithParamInterface<bool> {
protected:
  // Runs f on its own thread; a call still running after 60 s is a hang: the server is
  // stopped to free it and the test fails.
  ssize_t bounded(const std::function<ssize_t()>& f)
  {
    // std::launch::async runs f on its own thread, so the wait below can expire while f still
    // runs.
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "hang: the transfer outlived its time-out by far";
      // Stopping the server frees the blocked call, so get() can return rather than wait on
      // forever.
      server_->stop();
    }
    return done.get();
  }
};

TEST_P(Drip_Both, a_reply_sent_a_byte_at_a_time_times_out)
{
  bool const tls = GetParam();
  start_server(tls);
  std::string const content = random_bytes(kMiB, 17);
  auto client = open_client(dir_.put("disk.img", content), FusionCompute_Open_Mode_READ, tls, 1);
  add_fault(wire::kOpRead, Fault_Kind::drip, 50);  // a byte every 50 ms, each within 1 s
  std::vector<char> buf(64 * 1024);
  EXPECT_EQ(bounded([&] { return client->read_disk(buf.data(), 0, buf.size()); }), -1);
  EXPECT_EQ(count_line(LM_ERROR, "Failed to recv read remote disk response. bytes: -1, errno: " +
                                     std::to_string(ETIME) + "\n"), 1u) << all_log_text();
  // The next read starts on a new connection.
  expect_read(*client, content, 0, buf.size());
  // Two connections: the first one is dropped with the read that timed out.
  EXPECT_EQ(server_->connections(), 2u);
}

TEST_P(Drip_Both, a_peer_that_takes_the_data_in_trickles_fails_the_write)
{
  bool const tls = GetParam();
  start_server(tls);
  size_t const size = 48 * kMiB;  // far more than the socket buffers hold
  std::string const target = dir_.put("target.img", std::string(size, '\0'));
  auto client = open_client(target, FusionCompute_Open_Mode_WRITE, tls, 1);
  // 16 KiB every 5 ms: every send call moves data within its second, but the whole write
  // would take far longer than the time-out allows for it.
  add_fault(wire::kOpWrite, Fault_Kind::drip, 5);
  std::string const data(size, 'x');
  EXPECT_EQ(bounded([&] { return client->write_disk(data.data(), 0, data.size()); }), -1);
  bool found = false;
  for (const auto& l : log_.lines())
    found = found || l.text.rfind("Failed to send block data to FusionCompute.", 0) == 0;
  EXPECT_TRUE(found) << all_log_text();
}

INSTANTIATE_TEST_SUITE_P(Tcp_And_Tls, Drip_Both, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "tcp"; });

// --- TLS trust ----------------------------------------------------------------------------

TEST_F(Client_Test, tls_trusts_only_the_handed_out_certificate_for_the_dialled_host)
{
  // A second authority that also issues a certificate for 127.0.0.1.
  testbed::cna::Certificates other;
  std::string error;
  ASSERT_TRUE(testbed::cna::make_certificates({"127.0.0.1"}, other, error)) << error;

  Server_Options wrong_host;
  // The server's certificate then names another host than the dialled 127.0.0.1.
  wrong_host.cert_hosts = {"cna.invalid"};
  struct Case {
    const char* name;
    Server_Options opts;
    int cert;  // 0: the server's authority, 1: the same in DER, 2: another authority, 3: empty
    bool ok;
  };
  const Case cases[] = {
      {"right authority", {}, 0, true},
      {"right authority as DER", {}, 1, true},
      {"another authority", {}, 2, false},
      {"certificate for another host", wrong_host, 0, false},
      {"no certificate", {}, 3, false},
  };
  for (const Case& c : cases) {
    start_server(true, c.opts);
    log_.clear();
    // Ordered to match the cert codes in Case: PEM, DER, another authority, empty.
    std::string const certs[] = {server_->ca_pem(), testbed::cna::pem_to_der(server_->ca_pem()),
                                 other.ca_pem, ""};
    // One try only, so a refused connection makes no pause.
    auto client = make_client(1);
    EXPECT_EQ(client->connect_cna("127.0.0.1", server_->port(), true, kToken, certs[c.cert]), c.ok)
        << c.name;
    if (c.ok)
      continue;
    EXPECT_EQ(count_line(LM_ERROR, "Failed to connect CNA[127.0.0.1:" +
                                       std::to_string(server_->port()) + "], ssl: true.\n"), 1u)
        << c.name;
    // An empty certificate cannot be parsed, so the client refuses before dialling.
    if (c.cert == 3) {
      bool found = false;
      for (const auto& l : log_.lines())
        found = found || l.text.rfind("Failed to read x509 from bio: error: ", 0) == 0;
      EXPECT_TRUE(found) << all_log_text();
      // No connection ever reached the server.
      EXPECT_EQ(server_->connections(), 0u);  // no connection was even tried
    } else {
      bool found = false;
      for (const auto& l : log_.lines())
        found = found || l.text.rfind("The certificate of CNA 127.0.0.1:", 0) == 0;
      EXPECT_TRUE(found) << c.name << "\n" << all_log_text();
    }
  }
}

TEST_F(Client_Test, tls_never_falls_back_to_plain_tcp)
{
  start_server(false);
  testbed::cna::Certificates certs;
  std::string error;
  ASSERT_TRUE(testbed::cna::make_certificates({"127.0.0.1"}, certs, error)) << error;
  auto client = make_client(1);
  // A TLS connect to a plain server fails.
  EXPECT_FALSE(client->connect_cna("127.0.0.1", server_->port(), true, kToken, certs.ca_pem));
  // One connection, no open sent, and no second plain attempt.
  EXPECT_EQ(server_->connections(), 1u);
  EXPECT_EQ(server_->request_count(wire::kOpOpen), 0u);
}

// --- connecting ---------------------------------------------------------------------------

TEST_F(Client_Test, connect_tries_once_per_pause_and_at_least_once)
{
  start_server(false);
  uint16_t const port = server_->port();
  // Stopped, so each connection attempt is refused with ECONNREFUSED.
  server_->stop();  // nothing listens there now
  std::string const target = "CNA[127.0.0.1:" + std::to_string(port) + "], ssl: false.";
  struct Case {
    unsigned retries;
    std::vector<long> sleeps;
  };
  // Retries 3 pause 1 and 2 s; retries 1 and 0 both try once and never pause.
  for (const Case& c : {Case{3, {1, 2}}, Case{1, {}}, Case{0, {}}}) {
    log_.clear();
    cna_test::Fake_Clock clock;
    // This case's fake clock stays installed while scoped lives, so its list of pauses starts
    // empty.
    qorv::Scoped_Clock scoped(clock);
    auto client = make_client(c.retries);
    EXPECT_FALSE(client->connect_cna("127.0.0.1", port, false, kToken, ""));
    EXPECT_EQ(clock.sleeps(), c.sleeps) << c.retries;
    // A retry count of 0 still makes one try.
    size_t const tries = std::max(c.retries, 1u);
    EXPECT_EQ(count_line(LM_ERROR, "Failed to connect 127.0.0.1:" + std::to_string(port) +
                                       ". error: " + std::to_string(ECONNREFUSED) + ", rc: -1\n"),
              tries) << c.retries;
    EXPECT_EQ(log_.count("Try again after"), c.sleeps.size()) << c.retries;
    // One overall failure line per call, after all the tries.
    EXPECT_EQ(count_line(LM_ERROR, "Failed to connect " + target + "\n"), 1u) << c.retries;
    EXPECT_EQ(count_line(LM_DEBUG, "Connecting to " + target + "\n"), 1u) << c.retries;
  }
  // A retry count of 0 still connects to a listening host.
  start_server(false);
  auto client = make_client(0);
  EXPECT_TRUE(connect(*client, false));
  EXPECT_EQ(count_line(LM_DEBUG, "Successfully connected to CNA[127.0.0.1:" +
                                     std::to_string(server_->port()) + "], ssl: false.\n"), 1u);
}

// --- preconditions, lengths and handles ---------------------------------------------------

TEST_F(Client_Test, preconditions_refuse_and_send_nothing)
{
  start_server(false);
  std::string const file = dir_.put("disk.img", random_bytes(kMiB, 10));
  char buf[16];
  auto fresh = make_client();
  // A null buffer is refused on its precondition first.
  EXPECT_EQ(fresh->read_disk(nullptr, 0, 1), -1);
  EXPECT_TRUE(check_failed("buf is NULL"));
  // Not connected: the write fails on "sess_ is NULL".
  EXPECT_EQ(fresh->write_disk(buf, 0, 1), -1);
  EXPECT_TRUE(check_failed("sess_ is NULL"));
  log_.clear();
  EXPECT_FALSE(fresh->open_disk(kNoLuns, "", FusionCompute_Open_Mode_READ));
  EXPECT_TRUE(check_failed("target_vhd_file is empty"));
  EXPECT_FALSE(fresh->open_disk(kNoLuns, file, FusionCompute_Open_Mode_READ));
  EXPECT_TRUE(check_failed("sess_ is NULL"));
  // Without a session close_disk fails.
  EXPECT_FALSE(fresh->close_disk());

  // Connected with an empty token: the open is refused before anything is sent.
  auto no_token = make_client();
  // Connecting does not check the token; only the open refuses an empty one.
  ASSERT_TRUE(connect(*no_token, false, ""));
  EXPECT_FALSE(no_token->open_disk(kNoLuns, file, FusionCompute_Open_Mode_READ));
  EXPECT_TRUE(check_failed("sess_->token() is empty"));

  // Connected, nothing open: reads and writes ask nothing and fail (a 0 would pass for an
  // empty success), close_disk fails; close() still drops the connection.
  auto idle = make_client();
  ASSERT_TRUE(connect(*idle, false));
  log_.clear();
  EXPECT_EQ(idle->read_disk(buf, 0, sizeof buf), -1);
  EXPECT_EQ(idle->write_disk(buf, 0, sizeof buf), -1);
  EXPECT_EQ(count_line(LM_ERROR, "Failed to read remote disk: no disk is open.\n"), 1u);
  EXPECT_EQ(count_line(LM_ERROR, "Failed to write data to remote disk: no disk is open.\n"), 1u);
  EXPECT_FALSE(idle->close_disk());
  // A second read still gets the plain "no disk is open" refusal, not a precondition failure.
  EXPECT_EQ(idle->read_disk(buf, 0, sizeof buf), -1);  // still connected: no precondition hit
  EXPECT_FALSE(check_failed("conn_ is NULL"));
  EXPECT_TRUE(idle->close());
  // None of the idle client's calls sent a request.
  EXPECT_EQ(server_->request_count(0), 0u);

  // Open: zero lengths ask nothing.
  auto open = open_client(file);
  // Zero-length reads and writes return 0 at once.
  EXPECT_EQ(open->read_disk(buf, 0, 0), 0);
  EXPECT_EQ(open->write_disk(buf, 0, 0), 0);
  // The only request is the open.
  EXPECT_EQ(server_->request_count(0), 1u);
  EXPECT_TRUE(open->verify_lun_attached({"6000-1", "6000-2"}));
}

TEST_F(Client_Test, lengths_beyond_the_count_field)
{
  start_server(false);
  auto client = open_client(dir_.put("disk.img", random_bytes(kMiB, 11)),
                            FusionCompute_Open_Mode_WRITE);
  char buf[16] = {};
  // 5 GiB = 5 << 30 bytes, more than the request's count field holds.
  uint64_t const five_gib = 5ull << 30;
  // A read is cut to 4 GiB less 2 MiB (here more than the file holds, so it is refused).
  EXPECT_EQ(client->read_disk(buf, 0, five_gib), -1);
  auto const reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // 0xFFE00000 = 4294967296 - 2097152, that is 4 GiB less 2 MiB.
  EXPECT_EQ(reqs[1].count, 0xFFE00000u);
  // A write is refused whole: a cut count would misplace the data.
  EXPECT_EQ(client->write_disk(buf, 0, five_gib), -1);
  // The 5 GiB write is refused and no write request reaches the server.
  EXPECT_EQ(server_->request_count(wire::kOpWrite), 0u);
}

TEST_F(Client_Test, a_disk_handle_of_zero_is_an_open_disk)
{
  Server_Options opts;
  // The server hands out 0 as the first disk handle.
  opts.first_handle = 0;
  start_server(false, opts);
  std::string const content = random_bytes(kMiB, 12);
  auto client = open_client(dir_.put("disk.img", content));
  expect_read(*client, content, 4096, 8192);
  EXPECT_TRUE(client->close());
  auto const reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The read and the close both carry handle 0: the client treats 0 as an open disk.
  EXPECT_EQ(reqs[1].handle, 0u);
  EXPECT_EQ(reqs[2].header.operation, wire::kOpClose);
  EXPECT_EQ(reqs[2].handle, 0u);
}

TEST_F(Client_Test, the_token_never_reaches_the_log)
{
  start_server(true);
  std::string const content = random_bytes(kMiB, 13);
  std::string const file = dir_.put("disk.img", content);
  auto client = open_client(file, FusionCompute_Open_Mode_READ, true);
  expect_read(*client, content, 0, kMiB);
  // Drops the connection during the next read, so the read after it must reopen with the token.
  add_fault(wire::kOpRead, Fault_Kind::close);
  std::vector<char> buf(kMiB);
  EXPECT_EQ(client->read_disk(buf.data(), 0, kMiB), -1);
  expect_read(*client, content, 0, kMiB);  // reopened with the token
  EXPECT_TRUE(client->close());
  auto bad = make_client(1);
  ASSERT_TRUE(bad->connect_cna("127.0.0.1", server_->port(), true, "wrong-token-5e1d",
                               server_->ca_pem()));
  EXPECT_FALSE(bad->open_disk(kNoLuns, file, FusionCompute_Open_Mode_READ));
  std::string const text = all_log_text();
  EXPECT_FALSE(text.empty());
  // Neither the right token nor the wrong one appears anywhere in the log.
  EXPECT_EQ(text.find(kToken), std::string::npos);
  EXPECT_EQ(text.find("wrong-token-5e1d"), std::string::npos);
}

} // namespace
} // namespace fusioncompute
