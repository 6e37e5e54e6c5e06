// The VRM session against the simulator: login entries, login and its refusals, the token's
// renewal and sliding expiry on an injected clock, a token VRM dropped early, preconditions and
// logout.
#include "tests/vrm/vrm_fixture.h"

#include "platform/runtime/clock.h"
#include "testbed/fixtures/fake_clock.h"
#include "testbed/fixtures/log_capture.h"

#include <functional>

namespace vrm_test {
namespace {

using fusioncompute::Vrm;

const char LOGIN_URI[] = "/service/session";
const char ACCEPT_80[] = "application/json;charset=UTF-8;version=8.0";

class Login_Test : public Vrm_Test {
protected:
  // The X-Auth-UserType of every login request in the log, in order.
  static std::vector<std::string> login_user_types()
  {
    std::vector<std::string> types;
    for (const json_spirit::Value& e : requests("POST", "^/service/session$"))
      types.push_back(header(e, "X-Auth-UserType"));
    return types;
  }

  static bool get_sites(Vrm& vrm)
  {
    json_spirit::Value reply;
    return vrm.get("/service/sites", reply, false);
  }
};

const std::vector<std::string> RENEWAL = {"DELETE /service/session", "POST /service/session",
                                          "GET /service/sites"};
const std::vector<std::string> NO_RENEWAL = {"GET /service/sites"};

TEST_F(Login_Test, versions_login_token_on_every_request_and_logout)
{
  auto vrm = fresh_session();
  Vrm::Ver_Uri_Map versions;
  ASSERT_TRUE(vrm->get_login_uri(versions));
  EXPECT_EQ(versions, (Vrm::Ver_Uri_Map{{"6.3", LOGIN_URI}, {"8.0", LOGIN_URI}}));
  EXPECT_EQ(versions.begin()->first, "8.0");  // greatest first

  ASSERT_EQ(vrm->login("8.0", LOGIN_URI, "admin", "Admin@123"), 0);
  json_spirit::Value sites;
  ASSERT_TRUE(vrm->get("/service/sites", sites, false));
  EXPECT_EQ(str(at(sites, "sites").get_array().at(0), "name"), "site-a");
  vrm.reset();

  EXPECT_EQ(trail(), (std::vector<std::string>{"GET /service/versions", "POST /service/session",
                                                "GET /service/sites", "DELETE /service/session"}));
  const json_spirit::Array entries = log();
  EXPECT_EQ(header(entries[0], "Accept"), "application/json;charset=UTF-8");
  EXPECT_EQ(header(entries[0], "X-Auth-Token"), "");
  EXPECT_EQ(header(entries[1], "X-Auth-User"), "admin");
  EXPECT_EQ(header(entries[1], "X-Auth-Key"), "***");  // sent (the simulator masks it in its log)
  EXPECT_EQ(header(entries[1], "X-Auth-UserType"), "2");
  EXPECT_EQ(header(entries[1], "X-Auth-AuthType"), "0");
  EXPECT_EQ(header(entries[1], "Accept"), ACCEPT_80);
  const std::string token = header(entries[2], "X-Auth-Token");
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(header(entries[2], "Accept"), ACCEPT_80);
  EXPECT_EQ(header(entries[3], "X-Auth-Token"), token);
  const json_spirit::Value now = state();
  for (const json_spirit::Value& t : at(now, "tokens").get_array())
    EXPECT_NE(str(t, "token"), token);  // logged out
}

TEST_F(Login_Test, broken_versions_document_keeps_what_was_read)
{
  testbed::Log_Capture cap;
  fault(R"({"action": "raw", "path": "^/service/versions$", "http_status": 200,
            "body_text": "{\"versions\": [{\"version\": \"9.1\", \"loginUri\": \"/a\"}, {\"version\": \"10.0\"}]}"})");
  auto vrm = fresh_session();
  Vrm::Ver_Uri_Map versions;
  EXPECT_FALSE(vrm->get_login_uri(versions));
  EXPECT_EQ(versions, (Vrm::Ver_Uri_Map{{"9.1", "/a"}, {"10.0", ""}}));
  EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to parse the result from VRM: "));

  fault(R"({"action": "raw", "path": "^/service/versions$", "http_status": 200, "body_text": "[]"})");
  EXPECT_FALSE(vrm->get_login_uri(versions));
  fault(R"({"action": "error", "path": "^/service/versions$", "http_status": 503})");
  EXPECT_FALSE(vrm->get_login_uri(versions));
}

// Each row: how VRM answers the login, what login() returns, its message, and the user types of
// the login requests sent. The simulator, like VRM, answers a local user that logs in as API
// user with the code of a wrong password, so the fallback to the local user follows every
// refusal but a locked or disabled account; a transport failure says nothing about the user
// type and is not tried twice.
TEST_F(Login_Test, refusals_and_the_local_user_fallback)
{
  struct Row {
    const char* what;
    std::vector<std::string> setup;  // control requests: "user {...}", "config {...}", "fault {...}"
    const char* user;
    const char* password;
    int rc;
    const char* msg;
    std::vector<std::string> user_types;
    // The login request got no answer: what a person reads names the transport's reason.
    bool transport = false;
    // What a person reads when it is not msg: VRM failed the login ("@" stands for the
    // simulator's address).
    const char* failure = nullptr;
  };
  const std::vector<Row> rows = {
      {"API user", {}, "admin", "Admin@123", 0, "Login successfully.", {"2"}},
      {"local user falls back", {}, "local", "Local@123", 0, "Login successfully.", {"2", "0"}},
      {"wrong password", {}, "admin", "bad", 10100103, "Invalid username or password.", {"2", "0"}},
      {"wrong password of local user", {}, "local", "bad", 10100103, "Invalid username or password.", {"2", "0"}},
      {"unknown user", {}, "nobody", "x", 10100103, "Invalid username or password.", {"2", "0"}},
      {"locked", {R"(user {"name": "admin", "state": "locked"})"}, "admin", "Admin@123", 10100116,
       "This account has been locked.", {"2"}},
      {"auto-locked", {R"(user {"name": "admin", "state": "auto_locked"})"}, "admin", "Admin@123", 10100118,
       "This account has been locked.", {"2"}},
      {"disabled", {R"(user {"name": "admin", "state": "disabled"})"}, "admin", "Admin@123", 10100117,
       "This account is disabled.", {"2"}},
      {"locked by this login", {R"(config {"lock_after": 1})"}, "admin", "bad", 10100113,
       "This account has been locked.", {"2"}},
      {"code 0", {R"(fault {"action": "error", "method": "POST", "path": "^/service/session$", "count": 0,
                             "http_status": 401, "error_code": "0"})"},
       "admin", "Admin@123", -1, "Other error.", {"2", "0"}},
      {"negative code", {R"(fault {"action": "error", "method": "POST", "path": "^/service/session$", "count": 0,
                                    "http_status": 401, "error_code": "-5"})"},
       "admin", "Admin@123", -1, "Other error.", {"2", "0"}},
      {"code of letters", {R"(fault {"action": "error", "method": "POST", "path": "^/service/session$", "count": 0,
                                      "http_status": 401, "error_code": "abc"})"},
       "admin", "Admin@123", -1, "Other error.", {"2", "0"}},
      {"no error body", {R"(fault {"action": "raw", "method": "POST", "path": "^/service/session$", "count": 0,
                                    "http_status": 500, "body_text": "oops"})"},
       "admin", "Admin@123", -1, "Other error.", {"2", "0"}, false,
       "VRM at @ answered the login with HTTP status 500."},
      // A server failure is no verdict on the account: the status is the reason, with VRM's
      // code when it sent one; an account code keeps its own text.
      {"503 without a VRM error", {R"(fault {"action": "raw", "method": "POST", "path": "^/service/session$",
                                              "count": 0, "http_status": 503, "body_text": "Service Unavailable"})"},
       "admin", "Admin@123", -1, "Other error.", {"2", "0"}, false,
       "VRM at @ answered the login with HTTP status 503."},
      {"503 with a VRM error", {R"(fault {"action": "error", "method": "POST", "path": "^/service/session$",
                                           "count": 0, "http_status": 503, "error_code": "10000099"})"},
       "admin", "Admin@123", 10000099, "Other error.", {"2", "0"}, false,
       "VRM at @ answered the login with HTTP status 503 and error code 10000099."},
      {"503 with an account code", {R"(fault {"action": "error", "method": "POST", "path": "^/service/session$",
                                               "count": 0, "http_status": 503, "error_code": "10100116"})"},
       "admin", "Admin@123", 10100116, "This account has been locked.", {"2"}},
      {"connection dropped", {R"(fault {"action": "drop", "method": "POST", "path": "^/service/session$", "count": 0})"},
       "admin", "Admin@123", -1, "Other error.", {"2"}, true},
      {"accepted without token", {R"(fault {"action": "modify", "method": "POST", "path": "^/service/session$",
                                            "count": 0, "remove_headers": ["X-Auth-Token"]})"},
       "admin", "Admin@123", -1, "Other error.", {"2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    for (const std::string& s : row.setup) {
      const std::string::size_type blank = s.find(' ');
      const std::string kind = s.substr(0, blank);
      const std::string json = s.substr(blank + 1);
      if (kind == "user")
        set_user(json);
      else if (kind == "config")
        config(json);
      else
        fault(json);
    }
    testbed::Log_Capture cap;
    {
      auto vrm = fresh_session();
      const int rc = vrm->login("8.0", LOGIN_URI, row.user, row.password);
      EXPECT_EQ(rc, row.rc);
      std::string msg;
      Vrm::login_error_msg(rc, msg);
      EXPECT_EQ(msg, row.msg);
      const std::string failure = vrm->login_failure(rc);
      if (row.transport) {
        const std::string head = "Failed to reach VRM at 127.0.0.1:" + std::to_string(sim().http_port()) + ": ";
        EXPECT_EQ(failure.rfind(head, 0), 0u) << failure;
        EXPECT_GT(failure.size(), head.size() + 1) << "names curl's reason: " << failure;
        EXPECT_EQ(failure.back(), '.');
      } else if (row.failure != nullptr) {
        std::string expected = row.failure;
        expected.replace(expected.find('@'), 1, "127.0.0.1:" + std::to_string(sim().http_port()));
        EXPECT_EQ(failure, expected);
      } else {
        EXPECT_EQ(failure, row.msg);
      }
      EXPECT_EQ(login_user_types(), row.user_types);
      EXPECT_EQ(cap.contains(LM_DEBUG, "Failed to login as API user, Try to login as local user.\n"),
                row.user_types.size() == 2);
      EXPECT_EQ(cap.contains(LM_ERROR, "Failed to login VRM.\n"), row.rc != 0);
      for (const json_spirit::Value& e : requests("POST", "^/service/session$"))
        EXPECT_EQ(header(e, "X-Auth-AuthType"), "0");
    }
  }
}

TEST_F(Login_Test, refusal_log_names_code_and_accepted_login_without_token_is_checked)
{
  testbed::Log_Capture cap;
  auto vrm = fresh_session();
  EXPECT_EQ(vrm->login("8.0", LOGIN_URI, "admin", "bad"), 10100103);
  EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to login VRM, errorCode: 10100103, errorDes: "));

  fault(R"({"action": "modify", "method": "POST", "path": "^/service/session$", "remove_headers": ["X-Auth-Token"]})");
  EXPECT_EQ(vrm->login("8.0", LOGIN_URI, "admin", "Admin@123"), -1);
  EXPECT_TRUE(cap.contains(LM_EMERGENCY, "token_ is empty:"));
}

// The user type that logged in serves the renewals of that login, and once the local user logged
// the session in, later logins (the next API version, say) go as local user at once: each
// refused API-user login would count against the account.
TEST_F(Login_Test, local_user_is_kept_once_it_worked)
{
  testbed::Fake_Clock clock;
  qorv::Scoped_Clock use(clock);
  auto vrm = fresh_session();
  ASSERT_EQ(vrm->login("8.0", LOGIN_URI, "local", "Local@123"), 0);
  EXPECT_EQ(login_user_types(), (std::vector<std::string>{"2", "0"}));

  ASSERT_TRUE(sim().clear_log());
  clock.advance(ACE_Time_Value(600));
  ASSERT_TRUE(get_sites(*vrm));
  EXPECT_EQ(trail(), RENEWAL);
  EXPECT_EQ(login_user_types(), (std::vector<std::string>{"0"}));

  ASSERT_TRUE(sim().clear_log());
  clock.advance(ACE_Time_Value(600));
  ASSERT_EQ(vrm->login("6.3", LOGIN_URI, "local", "Local@123"), 0);
  EXPECT_EQ(login_user_types(), (std::vector<std::string>{"0"}));

  // A session whose local login failed still starts from the API user.
  auto other = fresh_session();
  ASSERT_TRUE(sim().clear_log());
  EXPECT_EQ(other->login("8.0", LOGIN_URI, "local", "bad"), 10100103);
  EXPECT_EQ(other->login("6.3", LOGIN_URI, "local", "Local@123"), 0);
  EXPECT_EQ(login_user_types(), (std::vector<std::string>{"2", "0", "2", "0"}));
}

// A token with 30 seconds or less left is renewed before the request; one with 31 is used and
// slid forward. A login answer without a usable validity counts as 600 seconds.
TEST_F(Login_Test, renewal_at_the_31_second_edge)
{
  struct Row {
    const char* what;
    const char* validity_fault;  // a fault on the login answer, or null
    int validity_ms;
    long advance;
    bool renewed;
  };
  const Row rows[] = {
      {"31 s left", nullptr, 60000, 29, false},
      {"30 s left", nullptr, 60000, 30, true},
      {"validity below 31 s", nullptr, 20000, 0, true},
      {"no validity, 31 s left", R"({"action": "modify", "method": "POST", "path": "^/service/session$", "count": 0,
                                     "remove_keys": ["validity"]})",
       60000, 569, false},
      {"no validity, 30 s left", R"({"action": "modify", "method": "POST", "path": "^/service/session$", "count": 0,
                                     "remove_keys": ["validity"]})",
       60000, 570, true},
      {"negative validity", R"({"action": "modify", "method": "POST", "path": "^/service/session$", "count": 0,
                                "set": {"validity": -1000}})",
       60000, 570, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    config(R"({"token_validity_ms": )" + std::to_string(row.validity_ms) + "}");
    if (row.validity_fault != nullptr)
      fault(row.validity_fault);
    testbed::Fake_Clock clock;
    qorv::Scoped_Clock use(clock);
    testbed::Log_Capture cap;
    auto vrm = fresh_session();
    ASSERT_EQ(vrm->login("8.0", LOGIN_URI, "admin", "Admin@123"), 0);
    EXPECT_EQ(cap.contains(LM_WARNING, "Failed to get valid time of token.\n"), row.validity_fault != nullptr);
    ASSERT_TRUE(sim().clear_log());
    clock.advance(ACE_Time_Value(row.advance));
    ASSERT_TRUE(get_sites(*vrm));
    EXPECT_EQ(trail(), row.renewed ? RENEWAL : NO_RENEWAL);
    vrm.reset();
  }
}

// A validity past a day (here 2^32 s) would make a token that is never renewed: it is taken as
// one day, and the log says so.
TEST_F(Login_Test, validity_beyond_a_day_is_clamped)
{
  fault(R"({"action": "modify", "method": "POST", "path": "^/service/session$",
            "set": {"validity": 4294967296000}})");
  testbed::Fake_Clock clock;
  qorv::Scoped_Clock use(clock);
  testbed::Log_Capture cap;
  auto vrm = fresh_session();
  ASSERT_EQ(vrm->login("8.0", LOGIN_URI, "admin", "Admin@123"), 0);
  EXPECT_TRUE(cap.contains(LM_WARNING, "VRM gave its token a validity of 4294967296 seconds; it is "
                                       "taken as 86400 seconds.\n"));
  ASSERT_TRUE(sim().clear_log());
  clock.advance(ACE_Time_Value(86400 - 30));
  ASSERT_TRUE(get_sites(*vrm));
  EXPECT_EQ(trail(), RENEWAL);
}

TEST_F(Login_Test, every_request_slides_the_expiry)
{
  config(R"({"token_validity_ms": 60000})");
  testbed::Fake_Clock clock;
  qorv::Scoped_Clock use(clock);
  auto vrm = session();
  for (int i = 0; i < 4; ++i) {  // 4 x 29 s: far past the first expiry, without a login
    clock.advance(ACE_Time_Value(29));
    ASSERT_TRUE(get_sites(*vrm));
  }
  EXPECT_EQ(requests("POST", "^/service/session$").size(), 0u);
  EXPECT_TRUE(vrm->logged_in());
  clock.advance(ACE_Time_Value(30));
  ASSERT_TRUE(get_sites(*vrm));
  EXPECT_EQ(requests("POST", "^/service/session$").size(), 1u);
}

// VRM may drop a token before its time (expiry on its side, a restart): the request is sent
// once more after a fresh login, with the same body; a second refusal is final.
TEST_F(Login_Test, token_refused_by_vrm_is_renewed_and_the_request_sent_once_more)
{
  auto vrm = session();
  fault(R"({"action": "expire_token", "method": "GET", "path": "/sites$"})");
  ASSERT_TRUE(get_sites(*vrm));
  EXPECT_EQ(trail(), (std::vector<std::string>{"GET /service/sites", "POST /service/session", "GET /service/sites"}));
  json_spirit::Array entries = log();
  EXPECT_EQ(at(entries[0], "status").get_int(), 401);
  EXPECT_EQ(at(entries[2], "status").get_int(), 200);
  EXPECT_NE(header(entries[0], "X-Auth-Token"), header(entries[2], "X-Auth-Token"));

  ASSERT_TRUE(sim().clear_log());
  fault(R"({"action": "expire_token", "method": "POST", "path": "/snapshots$"})");
  fusioncompute::Create_Snapshot_Task task;
  task.name = "again";
  task.type = "CBTbackup";
  ASSERT_TRUE(vrm->create_snapshot(VM_URI, task));
  const std::vector<json_spirit::Value> posts = requests("POST", "/snapshots$");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(at(posts[0], "body"), at(posts[1], "body"));

  ASSERT_TRUE(sim().clear_log());
  fault(R"({"action": "expire_token", "method": "GET", "path": "/sites$", "count": 2})");
  EXPECT_FALSE(get_sites(*vrm));
  EXPECT_EQ(trail(), (std::vector<std::string>{"GET /service/sites", "POST /service/session", "GET /service/sites"}));
  EXPECT_TRUE(get_sites(*vrm));  // and the session recovers
}

TEST_F(Login_Test, preconditions_fail_without_a_request)
{
  struct Row {
    const char* message;
    std::function<bool(Vrm&)> call;  // true when the call failed as it should
  };
  const Row rows[] = {
      {"ver is NULL or \"\":", [](Vrm& v) { return v.login("", LOGIN_URI, "admin", "Admin@123") == -1; }},
      {"uri is NULL or \"\":", [](Vrm& v) { return v.login("8.0", nullptr, "admin", "Admin@123") == -1; }},
      {"user is NULL or \"\":", [](Vrm& v) { return v.login("8.0", LOGIN_URI, "", "Admin@123") == -1; }},
      {"password is NULL or \"\":", [](Vrm& v) { return v.login("8.0", LOGIN_URI, "admin", "") == -1; }},
      {"user_ is empty:", [](Vrm& v) { return !v.logged_in(); }},
      {"Failed to get token of VRM.", [](Vrm& v) { return !get_sites(v); }},
      {"uri is NULL or \"\":", [](Vrm& v) { json_spirit::Value r; return !v.get("", r, false); }},
      {"uri is NULL or \"\":", [](Vrm& v) { json_spirit::Value r; return !v.post("", r, r); }},
      {"uri is NULL or \"\":", [](Vrm& v) { return !v.put(nullptr, json_spirit::Value(), nullptr); }},
      {"uri is NULL or \"\":", [](Vrm& v) { return !v.del("", nullptr, nullptr); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    testbed::Log_Capture cap;
    auto vrm = fresh_session();
    EXPECT_TRUE(row.call(*vrm));
    EXPECT_TRUE(cap.contains(row.message));
  }
  EXPECT_TRUE(log().empty());
}

TEST_F(Login_Test, session_without_http_client_fails_every_call)
{
  testbed::Log_Capture cap;
  Vrm vrm("bad host", 7443, true);
  EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to create FusionCompute VRM http session: bad host 'bad host'.\n"));
  Vrm::Ver_Uri_Map versions;
  std::string reason;
  EXPECT_FALSE(vrm.get_login_uri(versions, &reason));
  EXPECT_EQ(reason, "VRM could not be reached: bad host 'bad host'");
  EXPECT_EQ(vrm.login("8.0", LOGIN_URI, "admin", "Admin@123"), -1);
  EXPECT_FALSE(vrm.logged_in());
}

TEST_F(Login_Test, logout_refused_at_destruction_is_sent_again)
{
  auto vrm = session();
  fault(R"({"action": "error", "method": "DELETE", "path": "^/service/session$", "http_status": 500})");
  vrm.reset();
  const std::vector<json_spirit::Value> deletes = requests("DELETE", "^/service/session$");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(at(deletes[0], "status").get_int(), 500);
  EXPECT_EQ(at(deletes[1], "status").get_int(), 200);
}

} // namespace
} // namespace vrm_test
