// The REST client against the VRM simulator over real sockets: plain HTTP and TLS, keep-alive,
// bodies of every method, error bodies, transport failures and concurrent use.
#include "platform/http/json_restful_client.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/vrm_sim/vrm_sim_process.h"

#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// The versioned Accept value that login and authorize send; the login and VM requests carry it,
// while the bare version queries send a shorter Accept value or none.
const char kAccept[] = "application/json;charset=UTF-8;version=8.0";

// A text that fails to parse records a non-fatal failure quoting that text, so a broken fixture is
// reported where it is written rather than as a puzzling mismatch further on.
json_spirit::Value parse(const char* text)
{
  json_spirit::Value v;
  EXPECT_TRUE(json_spirit::read(text, v)) << text;
  return v;
}

// A missing key throws instead of yielding null, so a test that meets an unexpected body fails
// with the key named rather than dereferencing a null pointer.
const json_spirit::Value& member(const json_spirit::Value& v, const char* key)
{
  const json_spirit::Value* m = json_spirit::object_get_value(v.get_obj(), key);
  if (m == nullptr)
    throw std::runtime_error(std::string("no member ") + key);
  return *m;
}

// One simulator process serves the whole suite; each test begins with no faults and an empty
// request log, so the log it reads back holds essentially only its own traffic.
class HTTP_Client_Test : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    sim_ = new testbed::Vrm_Sim_Process();
    ASSERT_TRUE(sim_->start()) << sim_->error();
  }
  static void TearDownTestSuite()
  {
    delete sim_;
    sim_ = nullptr;
  }
  // The TLS variables are read when a session is created, so they are cleared before and after
  // every test and one test's CA choice cannot reach the next test's sessions.
  void SetUp() override
  {
    ::unsetenv("FC_TLS_CA_FILE");
    ::unsetenv("FC_TLS_VERIFY");
    ASSERT_TRUE(sim_->control("DELETE", "faults"));
    ASSERT_TRUE(sim_->clear_log());
  }
  void TearDown() override
  {
    ::unsetenv("FC_TLS_CA_FILE");
    ::unsetenv("FC_TLS_VERIFY");
  }

  // The same timeout fills all three timeout arguments (1 in the slow-reply test, against a 4000
  // ms delay), and idle is the slot the concurrent test raises to 8, one per thread.
  static HTTP_Session_var session(bool ssl, int timeout = 10, std::size_t idle = 3)
  {
    return HTTP_Session_Factory::create("127.0.0.1", ssl ? sim_->https_port() : sim_->http_port(), ssl, nullptr,
                                        idle, nullptr, false, timeout, timeout, timeout, 0);
  }

  // Logs in as the scenario's API user; the token, or empty.
  static std::string login(JSON_RESTful_Client& client)
  {
    HTTP_Request req(HTTP_METHOD_POST, "/service/session");
    req.headers().put("X-Auth-User", "admin");
    req.headers().put("X-Auth-Key", "Admin@123");
    req.headers().put("X-Auth-UserType", "2");
    req.headers().put("X-Auth-AuthType", "0");
    req.headers().put("Accept", kAccept);
    CGI_Response response(1);
    json_spirit::Value reply;
    // No request body, but a CGI_Response is passed so the token header of the answer can be read;
    // a failed login returns empty, which callers turn into a fatal ASSERT.
    if (!client.request(req, nullptr, &response, &reply))
      return std::string();
    // Checking the numeric validity member means every login also proves that an integer member
    // parses.
    EXPECT_EQ(member(reply, "validity").get_int(), 600000);
    const char* token = response.headers().get("X-Auth-Token");
    // A successful answer without the token header is reported the same way as a failed login, as
    // an empty string.
    return token != nullptr ? token : "";
  }

  static void authorize(HTTP_Request& req, const std::string& token)
  {
    req.headers().put("X-Auth-Token", token.c_str());
    req.headers().put("Accept", kAccept);
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite; it lives across all tests of the
  // suite.
  static testbed::Vrm_Sim_Process* sim_;
};

testbed::Vrm_Sim_Process* HTTP_Client_Test::sim_ = nullptr;

TEST_F(HTTP_Client_Test, keep_alive_requests_share_one_connection)
{
  // The constructor argument turns keep-alive on; the client further down passes false and gets
  // one connection per request.
  JSON_RESTful_Client client(true);
  client.reset(session(false));
  // The client converts to true only once it holds a session; the no-session test shows false
  // without reset.
  ASSERT_TRUE(client);
  for (int i = 0; i < 5; ++i) {
    HTTP_Request req(HTTP_METHOD_GET, "/service/versions");
    req.headers().put("Accept", "application/json;charset=UTF-8");
    json_spirit::Value reply;
    ASSERT_TRUE(client.get(req, &reply));
    EXPECT_EQ(req.status(), 200);
    EXPECT_EQ(member(member(reply, "versions").get_array()[1], "version").get_str(), "8.0");
  }
  // Five requests through a single opened connection show the reuse on the client's side.
  EXPECT_EQ(client.session()->connections_opened(), 1u);
  std::set<long long> conns;
  // The simulator records a connection id per request as "conn"; finding one distinct id shows the
  // same reuse from the server's side.
  for (const json_spirit::Value& e : sim_->requests())
    conns.insert(member(e, "conn").get_int64());
  EXPECT_EQ(conns.size(), 1u);

  // Without keep-alive every request opens its own connection.
  JSON_RESTful_Client closing(false);
  closing.reset(session(false));
  for (int i = 0; i < 3; ++i) {
    HTTP_Request req(HTTP_METHOD_GET, "/service/versions");
    ASSERT_TRUE(closing.get(req, nullptr));
  }
  // Three requests with keep-alive off open three connections, one each.
  EXPECT_EQ(closing.session()->connections_opened(), 3u);
}

TEST_F(HTTP_Client_Test, login_token_header_and_bodies_of_every_method)
{
  JSON_RESTful_Client client(true);
  client.reset(session(false));
  std::string const token = login(client);
  ASSERT_FALSE(token.empty());

  json_spirit::Value const snap_body = parse(
      R"({"name":"s1","type":"CBTbackup","description":"","needMemoryShot":false,"isConsistent":false})");
  HTTP_Request create(HTTP_METHOD_POST, "/service/sites/4F1E2D3C/vms/i-00000001/snapshots");
  authorize(create, token);
  json_spirit::Value made;
  ASSERT_TRUE(client.post(create, &snap_body, &made)) << json_spirit::JSON_Dump(made).str();
  // The URI of the snapshot just created becomes the DELETE target, so the delete acts on a
  // resource this test made.
  std::string const snap_uri = member(made, "uri").get_str();

  // startBlock is the largest 64-bit unsigned value, which does not fit a signed 64-bit integer;
  // the log check further down shows it went out unchanged.
  json_spirit::Value const cbt = parse(R"({"type":"DiffBitmapAndBit1Num","snapUuid":"none",
      "volCBTCreateTime":"","startBlock":18446744073709551615,"blockNum":1})");
  HTTP_Request bitmap(HTTP_METHOD_POST, "/service/sites/4F1E2D3C/volumes/vol1/getcbt");
  authorize(bitmap, token);
  json_spirit::Value refused;
  EXPECT_FALSE(client.post(bitmap, &cbt, &refused));  // unknown snapshot, but the body went out whole

  json_spirit::Value const speed = parse(R"({"Speed":500})");
  // This DELETE carries a body, which the log check confirms arrived as sent.
  HTTP_Request del(HTTP_METHOD_DELETE, snap_uri);
  authorize(del, token);
  CGI_Response response(1);
  json_spirit::Value deleted;
  // The long del overload also fills a CGI_Response, from which the status is read.
  ASSERT_TRUE(client.del(del, &speed, response, &deleted));
  EXPECT_EQ(response.status(), 200);
  EXPECT_FALSE(member(deleted, "taskUri").get_str().empty());

  HTTP_Request logout(HTTP_METHOD_DELETE, "/service/session");
  logout.headers().put("X-Auth-Token", token.c_str());
  // Logout uses the short del overload with only the token header.
  EXPECT_TRUE(client.del(logout));

  json_spirit::Array const log = sim_->requests();
  // Five requests in order: login, create, getcbt, delete, logout; the indices below rely on that
  // order.
  ASSERT_EQ(log.size(), 5u);
  const json_spirit::Object& login_headers = member(log[0], "headers").get_obj();
  EXPECT_EQ(login_headers.at("X-Auth-UserType").get_str(), "2");
  EXPECT_EQ(login_headers.at("X-Auth-AuthType").get_str(), "0");
  // Bodies are compared as parsed JSON values, so spacing on the wire does not affect the
  // comparison.
  EXPECT_EQ(member(log[1], "body"), snap_body);
  EXPECT_EQ(member(log[2], "body"), cbt);  // 64-bit unsigned values keep every digit
  EXPECT_EQ(member(log[3], "method").get_str(), "DELETE");
  EXPECT_EQ(member(log[3], "body"), speed);
  EXPECT_EQ(member(log[4], "path").get_str(), "/service/session");
}

TEST_F(HTTP_Client_Test, refusals_carry_status_and_parsed_error_body)
{
  JSON_RESTful_Client client(true);
  client.reset(session(false));
  // Refusals are expected here, so error logging is turned off for this client.
  client.logging_error(false);
  HTTP_Request req(HTTP_METHOD_GET, "/service/sites");
  req.headers().put("Accept", kAccept);
  json_spirit::Value reply;
  // Without a token the request is refused, yet the JSON error body is still parsed into reply, so
  // callers see errorCode even when get returns false.
  EXPECT_FALSE(client.get(req, &reply));
  EXPECT_EQ(req.status(), 401);
  EXPECT_EQ(member(reply, "errorCode").get_str(), "10000040");

  // A refusal whose body is no JSON leaves the reply null; so does an accepted empty body.
  ASSERT_TRUE(sim_->add_fault(R"({"action":"raw","path":"/sites$","http_status":500,"body_text":"oops"})"));
  // Reply is preset to a non-null value so that is_null proves the client reset it instead of
  // leaving it untouched.
  reply = parse(R"({"stale":1})");
  EXPECT_FALSE(client.get(req, &reply));
  EXPECT_EQ(req.status(), 500);
  EXPECT_TRUE(reply.is_null());
  ASSERT_TRUE(sim_->add_fault(R"({"action":"raw","path":"/sites$","http_status":200,"body_text":""})"));
  // A 200 with an empty body counts as success and gives a null reply.
  EXPECT_TRUE(client.get(req, &reply));
  EXPECT_TRUE(reply.is_null());
  ASSERT_TRUE(sim_->add_fault(R"({"action":"raw","path":"/sites$","http_status":200,"body_text":"{bad"})"));
  EXPECT_FALSE(client.get(req, &reply));  // an accepted answer that is not JSON is a failure
}

TEST_F(HTTP_Client_Test, dropped_connection_fails_and_the_next_request_recovers)
{
  JSON_RESTful_Client client(true);
  client.reset(session(false));
  // Captures log output for as long as it lives, here for the single failed request.
  testbed::Log_Capture log;
  // The drop fault closes the connection without answering requests to /versions.
  ASSERT_TRUE(sim_->add_fault(R"({"action":"drop","path":"/versions$"})"));
  HTTP_Request req(HTTP_METHOD_GET, "/service/versions");
  EXPECT_FALSE(client.get(req, nullptr));
  // Status 0 means no HTTP answer arrived; the reason is carried in error() instead.
  EXPECT_EQ(req.status(), 0);
  EXPECT_FALSE(req.error().empty());
  // Exactly one log line, so the failure was logged once; the port after the colon is left out of
  // the match.
  EXPECT_EQ(log.count("Failed to send HTTP request GET /service/versions to 127.0.0.1:"), 1u);
  HTTP_Request again(HTTP_METHOD_GET, "/service/versions");
  // A second request on the same client succeeds, so the failed connection does not leave the
  // client unusable.
  EXPECT_TRUE(client.get(again, nullptr));
}

// A POST creates something on VRM: when its connection dies before the answer it must fail,
// never be sent a second time behind the caller's back (a reused connection invites that).
TEST_F(HTTP_Client_Test, post_on_a_dying_connection_is_sent_once)
{
  JSON_RESTful_Client client(true);
  client.reset(session(false));
  client.logging_error(false);
  HTTP_Request warm(HTTP_METHOD_GET, "/service/versions");
  ASSERT_TRUE(client.get(warm, nullptr));  // leaves a kept-alive connection in the pool
  // The log is cleared after the warm-up so only the POST's traffic is counted.
  ASSERT_TRUE(sim_->clear_log());
  // Only POSTs to the session path are dropped, which leaves the warm connection usable for other
  // methods.
  ASSERT_TRUE(sim_->add_fault(R"({"action":"drop","method":"POST","path":"/session$"})"));
  HTTP_Request post(HTTP_METHOD_POST, "/service/session");
  json_spirit::Value const body = parse(R"({"x":1})");
  EXPECT_FALSE(client.post(post, &body, nullptr));
  size_t posts = 0;
  for (const json_spirit::Value& r : sim_->requests())
    if (member(r, "method").get_str() == "POST")
      ++posts;
  // One POST reached the simulator: after the reused connection died, the client did not resend it
  // on a fresh one.
  EXPECT_EQ(posts, 1u);
}

TEST_F(HTTP_Client_Test, slow_reply_ends_at_the_receive_timeout)
{
  JSON_RESTful_Client client(true);
  // A one-unit timeout against a 4000 ms delay ends the request with status 0; the simulator still
  // logs it once the delay runs out.
  client.reset(session(false, 1));
  client.logging_error(false);
  ASSERT_TRUE(sim_->add_fault(R"({"action":"delay","path":"/versions$","delay_ms":4000})"));
  HTTP_Request req(HTTP_METHOD_GET, "/service/versions");
  EXPECT_FALSE(client.get(req, nullptr));
  EXPECT_EQ(req.status(), 0);
}

TEST_F(HTTP_Client_Test, tls_trusts_the_configured_ca_and_refuses_others)
{
  // One request object is reused by every block; each call overwrites its status and error.
  HTTP_Request req(HTTP_METHOD_GET, "/service/versions");
  {
    // The system store alone does not know the simulator's CA.
    JSON_RESTful_Client client(true);
    client.reset(session(true));
    client.logging_error(false);
    // With FC_TLS_CA_FILE cleared in SetUp, verification fails and no answer arrives.
    EXPECT_FALSE(client.get(req, nullptr));
    EXPECT_EQ(req.status(), 0);
  }
  {
    ::setenv("FC_TLS_CA_FILE", sim_->ca_file().c_str(), 1);
    JSON_RESTful_Client client(true);
    client.reset(session(true));
    json_spirit::Value reply;
    EXPECT_TRUE(client.get(req, &reply)) << req.error();
    EXPECT_TRUE(client.get(req, &reply));
    // Two requests over one opened connection: TLS connections are kept alive like plain ones.
    EXPECT_EQ(client.session()->connections_opened(), 1u);
  }
  {
    // A CA file of another CA: the simulator's certificate is refused.
    testbed::Vrm_Sim_Process other;
    // A second simulator is started only to obtain a CA file that did not sign the first one's
    // certificate.
    ASSERT_TRUE(other.start()) << other.error();
    ::setenv("FC_TLS_CA_FILE", other.ca_file().c_str(), 1);
    JSON_RESTful_Client client(true);
    client.reset(session(true));
    client.logging_error(false);
    EXPECT_FALSE(client.get(req, nullptr));
  }
  {
    // A CA file that does not read: no session is made, and every request of a client without
    // one names the file and the reason instead of a bare "no HTTP session".
    const std::string folder = ::testing::TempDir();
    const std::string empty_file = folder + "/fc-empty-ca.pem";
    { std::ofstream(empty_file.c_str()) << "no certificate here\n"; }
    // Each case pairs a CA file with the exact error line logged when the session is created and
    // the reason handed back.
    struct Case {
      std::string file;
      std::string log;
      std::string why;
    } const cases[] = {
        {"/nonexistent/ca.pem",
         "Failed to read the CA file '/nonexistent/ca.pem' of FC_TLS_CA_FILE: No such file or directory.\n",
         "the CA file '/nonexistent/ca.pem' of FC_TLS_CA_FILE cannot be read: No such file or directory"},
        {empty_file, "The CA file '" + empty_file + "' of FC_TLS_CA_FILE holds no certificate.\n",
         "the CA file '" + empty_file + "' of FC_TLS_CA_FILE holds no PEM certificate"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.file);
      ::setenv("FC_TLS_CA_FILE", c.file.c_str(), 1);
      testbed::Log_Capture log;
      std::string why;
      // The final argument receives the reason when no session can be created; the factory then
      // returns null.
      HTTP_Session_var none = HTTP_Session_Factory::create(
          "127.0.0.1", sim_->https_port(), true, nullptr, 1, nullptr, false, 10, 10, 10, 0, &why);
      EXPECT_EQ(none.get(), nullptr);
      EXPECT_TRUE(log.contains(LM_ERROR, c.log)) << c.log;
      EXPECT_EQ(why, c.why);
      JSON_RESTful_Client client(true);
      // Resetting with the reason makes every later request of this client report it as its error.
      client.reset(none, why);
      EXPECT_FALSE(client.get(req, nullptr));
      EXPECT_EQ(req.status(), 0);
      EXPECT_EQ(req.error(), c.why);
      EXPECT_TRUE(log.contains(LM_ERROR, "Failed to send HTTP request GET /service/versions: " + c.why + ".\n"));
      // The client that makes its own session hands on the same reason.
      JSON_RESTful_Client own("127.0.0.1", sim_->https_port(), true);
      EXPECT_FALSE(own.get(req, nullptr));
      EXPECT_EQ(req.error(), c.why);
    }
    ::unlink(empty_file.c_str());
  }
  {
    ::unsetenv("FC_TLS_CA_FILE");
    ::setenv("FC_TLS_VERIFY", "off", 1);
    testbed::Log_Capture log;
    JSON_RESTful_Client client(true);
    client.reset(session(true));
    EXPECT_TRUE(client.get(req, nullptr)) << req.error();
    // With verification off the request succeeds, but a warning naming the peer is logged.
    EXPECT_TRUE(log.contains(LM_WARNING, "TLS peer verification for 127.0.0.1:"));
  }
}

TEST_F(HTTP_Client_Test, failures_never_log_secrets)
{
  JSON_RESTful_Client client(true);
  client.reset(session(false));
  testbed::Log_Capture log;
  HTTP_Request req(HTTP_METHOD_POST, "/service/session");
  req.headers().put("X-Auth-User", "admin");
  req.headers().put("X-Auth-Key", "Wrong-Secret-9");
  req.headers().put("X-Auth-UserType", "2");
  req.headers().put("X-Auth-AuthType", "0");
  req.headers().put("Accept", kAccept);
  json_spirit::Value reply;
  // A null response pointer is accepted; the error body still reaches reply.
  EXPECT_FALSE(client.request(req, nullptr, nullptr, &reply));
  EXPECT_EQ(member(reply, "errorCode").get_str(), "10100103");
  // The refusal line names method, path and status, and none of the headers.
  EXPECT_TRUE(log.contains(LM_ERROR, "HTTP request POST /service/session was refused with status 401.\n"));
  // The key header's value appears nowhere in the captured log.
  EXPECT_FALSE(log.contains("Wrong-Secret-9"));
}

TEST_F(HTTP_Client_Test, no_session_and_bad_targets_fail_without_sending)
{
  JSON_RESTful_Client none(true);
  // Without reset there is no session, so the client converts to false and its requests fail.
  EXPECT_FALSE(none);
  HTTP_Request req(HTTP_METHOD_GET, "/service/versions");
  EXPECT_FALSE(none.get(req, nullptr));

  JSON_RESTful_Client client(true);
  client.reset(session(false));
  client.logging_error(false);
  // The third argument marks the URI as already encoded, so the CR LF is not escaped and target()
  // refuses it, as in the unit test's matching case.
  HTTP_Request bad(HTTP_METHOD_GET, "/service/versions\r\nX-Injected: 1", true);
  EXPECT_FALSE(client.get(bad, nullptr));
  // The refused target never reached the simulator.
  EXPECT_TRUE(sim_->requests().empty());
  // An empty host yields no session.
  EXPECT_EQ(HTTP_Session_Factory::create("", 1, false, nullptr, 1, nullptr, false, 1, 1, 1, 0).get(), nullptr);
}

TEST_F(HTTP_Client_Test, default_headers_and_own_constructor)
{
  JSON_RESTful_Client client("127.0.0.1", sim_->http_port(), false, true);
  ASSERT_TRUE(client);
  // Headers set on the client are added to every request it sends.
  client.headers().put(HTTP_HEAD_X_ACCESS_KEY, "access-1");
  client.headers().put("Accept", "application/json");
  client.headers().put("X-Empty", "");
  HTTP_Request req(HTTP_METHOD_GET, "/service/versions");
  req.headers().put("Accept", "application/json;charset=UTF-8");
  // The space in the value goes out as '+', which is what the filter below matches on.
  req.append_query("host_uuid", "h 1");
  ASSERT_TRUE(client.get(req, nullptr));
  // This request only: the slow-reply test's request to the same path is logged when its delayed
  // reply ends, which may fall into this test.
  json_spirit::Array log;
  // Only the request with this exact query is kept, which leaves out any late entry from the
  // slow-reply test.
  for (const json_spirit::Value& r : sim_->requests())
    if (r.type() == json_spirit::obj_type && r.get_obj().count("query") != 0 &&
        r.get_obj().at("query").type() == json_spirit::str_type &&
        r.get_obj().at("query").get_str() == "host_uuid=h+1")
      log.push_back(r);
  ASSERT_EQ(log.size(), 1u);
  const json_spirit::Object& headers = member(log[0], "headers").get_obj();
  EXPECT_EQ(headers.at("X-Access-Key").get_str(), "access-1");
  EXPECT_EQ(headers.at("Accept").get_str(), "application/json;charset=UTF-8");  // the request's own wins
  EXPECT_EQ(member(log[0], "query").get_str(), "host_uuid=h+1");
  // A default header with an empty value is still sent, with an empty value.
  ASSERT_EQ(headers.count("X-Empty"), 1u);
  EXPECT_EQ(headers.at("X-Empty").get_str(), "");
}

TEST_F(HTTP_Client_Test, concurrent_requests_on_one_client)
{
  JSON_RESTful_Client client(true);
  // Idle room of 8 matches the eight threads, so each thread's connection can be kept.
  client.reset(session(false, 10, 8));
  std::string const token = login(client);
  ASSERT_FALSE(token.empty());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        HTTP_Request req(HTTP_METHOD_GET, "/service/sites/4F1E2D3C/vms/i-00000001");
        authorize(req, token);
        json_spirit::Value reply;
        // Failures are counted in an atomic instead of with ASSERTs, since a fatal assertion in a
        // thread would only end that thread's lambda.
        if (!client.get(req, &reply) || member(reply, "name").get_str() != "vm1")
          ++failures;
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  // With room for every thread's connection among the idle ones, none is opened twice.
  EXPECT_LE(client.session()->connections_opened(), 8u);
}

} // namespace
