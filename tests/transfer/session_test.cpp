// Transfer sessions and connections below the client: resolving, failed connects, time-outs.
#include "backup/fusioncompute/agent/transfer/transfer_session.h"
#include "backup/fusioncompute/agent/transfer/transfer_sock_connection.h"
#include "backup/fusioncompute/agent/transfer/transfer_ssl_sock_connection.h"
#include "tests/transfer/cna_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace fusioncompute {
namespace {

using Session_Test = cna_test::Cna_Test;

TEST_F(Session_Test, a_host_that_does_not_resolve_is_never_dialled)
{
  // A .invalid name never resolves, so open() must fail before any connect.
  Transfer_Session sess("no-such-host.invalid", 4443, false, "", kToken, 1, 1, 1);
  EXPECT_EQ(sess.open(), nullptr);
  size_t found = 0;
  for (const auto& l : log_.lines())
    found += l.text.rfind("Failed to resolve host 'no-such-host.invalid:4443' to open transfer "
                          "session, errno=", 0) == 0;
  EXPECT_EQ(found, 1u) << all_log_text();
  // No connect attempt is logged, which shows resolving failed before dialling.
  EXPECT_EQ(log_.count("Failed to connect"), 0u);
}

TEST_F(Session_Test, a_failed_connect_keeps_its_error_and_disconnects_as_nothing)
{
  start_server(false);
  // Starting and then stopping the server leaves a loopback port with nothing listening, so the
  // connect is refused.
  ACE_INET_Addr const addr(server_->port(), "127.0.0.1");
  server_->stop();
  Transfer_SOCK_Connection conn(ACE_Time_Value(1), ACE_Time_Value(1), ACE_Time_Value(1));
  EXPECT_EQ(conn.connect(addr), -1);
  EXPECT_EQ(conn.error(), ECONNREFUSED);
  // disconnect on a never-connected object still returns 0.
  EXPECT_EQ(conn.disconnect(), 0);
}

TEST_F(Session_Test, a_tls_connection_without_a_stream_refuses_io)
{
  Transfer_SSL_SOCK_Connection conn(ACE_Time_Value(1), ACE_Time_Value(1), ACE_Time_Value(1));
  char buf[4] = {};
  EXPECT_EQ(conn.send_n(buf, sizeof buf), -1);
  EXPECT_EQ(conn.recv_n(buf, sizeof buf), -1);
  iovec iov{buf, sizeof buf};
  EXPECT_EQ(conn.sendv_n(&iov, 1), -1);
  EXPECT_TRUE(check_failed("stream_ is NULL"));
  // Each of the three I/O calls logs its own failed check.
  EXPECT_EQ(log_.count("stream_ is NULL"), 3u);
  EXPECT_EQ(conn.disconnect(), 0);
}

TEST_F(Session_Test, receives_wait_no_longer_than_their_time_out)
{
  for (bool tls : {false, true}) {
    // Each start_server replaces server_ and destroys the previous one, so the TLS pass runs
    // against a fresh server.
    start_server(tls);
    Transfer_Session sess("127.0.0.1", server_->port(), tls, server_->ca_pem(), kToken, 2, 1, 1);
    auto conn = sess.open();
    ASSERT_NE(conn, nullptr) << tls;
    char buf[4];
    // The server waits for a request; nothing comes.
    EXPECT_EQ(conn->recv_n(buf, sizeof buf), -1) << tls;
    EXPECT_EQ(conn->error(), ETIME) << tls;
    EXPECT_EQ(conn->disconnect(), 0) << tls;
    // A second disconnect also returns 0.
    EXPECT_EQ(conn->disconnect(), 0) << tls;
  }
}

TEST_F(Session_Test, a_zero_connect_time_out_means_no_limit)
{
  // ACE reads a zero time value as "do not block": every connect would fail at once.
  for (bool tls : {false, true}) {
    start_server(tls);
    Transfer_Session sess("127.0.0.1", server_->port(), tls, server_->ca_pem(), kToken, 0, 0, 0);
    auto conn = sess.open();
    ASSERT_NE(conn, nullptr) << tls << "\n" << all_log_text();
    EXPECT_EQ(conn->disconnect(), 0) << tls;
  }
  // The count covers both passes, plain and TLS.
  EXPECT_EQ(log_.count("Failed to connect"), 0u) << all_log_text();
}

TEST_F(Session_Test, each_open_makes_a_new_connection)
{
  start_server(true);
  // Here the host is resolved by name, over TLS with the server's CA.
  Transfer_Session sess("localhost", server_->port(), true, server_->ca_pem(), kToken, 2, 2, 2);
  EXPECT_EQ(sess.token(), kToken);
  auto a = sess.open();
  auto b = sess.open();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  a.reset();
  b.reset();
  // Each open made its own TCP connection: two opens, two server connections.
  EXPECT_EQ(server_->connections(), 2u);
}

} // namespace
} // namespace fusioncompute
