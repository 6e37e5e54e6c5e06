// Facade login against the VRM simulator: versions, user types, account refusals, the password
// key setting, TLS, and what a failed login leaves behind.
#include "vcenter_fixture.h"

#include "backup/fusioncompute/agent/common/vrm_version.h"

#include "platform/host/host_settings.h"

#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vcenter_test {
namespace {

using fusioncompute::FusionCompute_VCenter;

// The version each login POST asked for.
std::vector<std::string> login_versions(const std::vector<Seen>& posts)
{
  std::vector<std::string> out;
  for (const Seen& s : posts) {
    const std::string accept = s.header("Accept");
    const size_t at = accept.find("version=");
    out.push_back(at == std::string::npos ? "" : accept.substr(at + 8));
  }
  return out;
}

// Sets an environment variable for the life of the object.
class Scoped_Env {
public:
  Scoped_Env(const char* name, const std::string& value) : name_(name)
  {
    ::setenv(name, value.c_str(), 1);
  }
  ~Scoped_Env() { ::unsetenv(name_); }

private:
  const char* name_;
};

TEST(VersionOrder, ComparesPartsAsNumbers)
{
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } const cases[] = {
      {"10.0", "9.1", 1},   {"9.1", "10.0", -1}, {"8.0", "8.0", 0},    {"8.0.1", "8.0", 1},
      {"8.0.0", "8.0", 0},  {"08.1", "8.1", 0},  {"6.3", "8.0", -1},   {"100", "99.9", 1},
      {"1.2a", "1.2", 1},   {"", "1", -1},       {"123456789012345678901", "9", 1},
  };
  for (const Case& c : cases) {
    const int r = fusioncompute::compare_vrm_versions(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

class LoginTest : public Vcenter_Test {};

TEST_F(LoginTest, ApiAndLocalUsersLogInWithTheHighestVersion)
{
  struct Case {
    const char* user;
    const char* password;
    std::vector<std::string> user_types;  // X-Auth-UserType of each login POST
  } const cases[] = {
      {"admin", "Admin@123", {"2"}},
      {"local", "Local@123", {"2", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    clear_requests();
    FusionCompute_VCenter vc;
    std::string err = "untouched";
    ASSERT_EQ(login(vc, c.user, c.password, &err), 0) << all_log_text();
    EXPECT_EQ(err, "untouched");
    EXPECT_TRUE(vc.logged_in());
    EXPECT_EQ(vc.version(), "8.0");
    const std::vector<Seen> posts = requests("POST", "/service/session");
    ASSERT_EQ(posts.size(), c.user_types.size());
    for (size_t i = 0; i < posts.size(); ++i) {
      EXPECT_EQ(posts[i].header("X-Auth-UserType"), c.user_types[i]);
      EXPECT_EQ(posts[i].header("X-Auth-AuthType"), "0");
      EXPECT_EQ(posts[i].header("X-Auth-User"), c.user);
    }
    EXPECT_EQ(login_versions(posts), std::vector<std::string>(posts.size(), "8.0"));
  }
}

TEST_F(LoginTest, AccountRefusalsStopAtTheFirstVersion)
{
  struct Case {
    const char* state;
    const char* password;
    int code;
    const char* message;
  } const cases[] = {
      {"normal", "wrong", 10100103, "Invalid username or password."},
      {"locked", "Admin@123", 10100116, "This account has been locked."},
      {"auto_locked", "Admin@123", 10100118, "This account has been locked."},
      {"disabled", "Admin@123", 10100117, "This account is disabled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    json_spirit::Object user;
    user["name"] = "admin";
    user["password"] = "Admin@123";
    user["type"] = 2;
    user["state"] = c.state;
    const json_spirit::Value body(user);
    control("POST", "user", &body);
    clear_requests();

    FusionCompute_VCenter vc;
    std::string err;
    EXPECT_EQ(login(vc, "admin", c.password, &err), c.code);
    EXPECT_EQ(err, c.message);
    EXPECT_FALSE(vc.logged_in());
    // Another version cannot cure an account failure: only the highest was asked.
    for (const std::string& v : login_versions(requests("POST", "/service/session")))
      EXPECT_EQ(v, "8.0");
  }
}

TEST_F(LoginTest, OtherRefusalsTryEveryVersionAndReportTheLast)
{
  fault(R"({"action": "error", "method": "POST", "path": "^/service/session$", "count": 0,
            "http_status": 503, "error_code": "10000099"})");
  std::string err;
  EXPECT_EQ(login(vc_, "admin", "Admin@123", &err), 10000099);
  // VRM failed the login without a verdict on the account: the text a job logs says so.
  EXPECT_EQ(err, "VRM at 127.0.0.1:" + std::to_string(sim_.http_port()) +
                     " answered the login with HTTP status 503 and error code 10000099.");
  EXPECT_FALSE(vc_.logged_in());
  EXPECT_EQ(vc_.version(), "");
  std::vector<std::string> versions = login_versions(requests("POST", "/service/session"));
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(versions.front(), "8.0");
  EXPECT_EQ(versions.back(), "6.3");
}

TEST_F(LoginTest, ArgumentChecksCreateNoSession)
{
  const std::string stored = stored_password("Admin@123");
  struct Case {
    const char* host;
    const char* user;
    const char* password;
    const char* check;
  } const cases[] = {
      {nullptr, "admin", stored.c_str(), "host is NULL or \"\""},
      {"", "admin", stored.c_str(), "host is NULL or \"\""},
      {"127.0.0.1", nullptr, stored.c_str(), "user is NULL or \"\""},
      {"127.0.0.1", "", stored.c_str(), "user is NULL or \"\""},
      {"127.0.0.1", "admin", nullptr, "password is NULL or \"\""},
      {"127.0.0.1", "admin", "", "password is NULL or \"\""},
  };
  for (const Case& c : cases) {
    log_.clear();
    FusionCompute_VCenter vc;
    std::string err = "untouched";
    EXPECT_EQ(vc.login(c.host, sim_.http_port(), false, c.user, c.password, &err), -1);
    EXPECT_TRUE(check_failed(c.check)) << all_log_text();
    EXPECT_EQ(err, "untouched");
    EXPECT_TRUE(vc.vrm().expired());
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(LoginTest, EmptyVersionListFailsWithoutLoggingIn)
{
  fault(R"({"action": "modify", "method": "GET", "path": "^/service/versions$",
            "set": {"versions": []}})");
  std::string err = "untouched";
  EXPECT_EQ(login(vc_, "admin", "Admin@123", &err), -1);
  EXPECT_TRUE(logged(LM_ERROR, "Failed to get the entry of login.\n"));
  EXPECT_EQ(err, "VRM named no login entry.");
  EXPECT_FALSE(vc_.vrm().expired());  // the new session is installed, never logged in
  EXPECT_FALSE(vc_.logged_in());
  EXPECT_TRUE(requests("POST", "/service/session").empty());
}

TEST_F(LoginTest, SecondLoginReplacesTheSession)
{
  ASSERT_EQ(login(vc_), 0);
  const std::weak_ptr<fusioncompute::Vrm> first = vc_.vrm();
  ASSERT_FALSE(first.expired());
  ASSERT_EQ(login(vc_, "local", "Local@123"), 0);
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(vc_.logged_in());
  // The dropped session logged out.
  EXPECT_EQ(requests("DELETE", "/service/session").size(), 1u);
}

TEST_F(LoginTest, PasswordKeyIsASetting)
{
  {
    Scoped_Env key("FC_VRM_PASSWORD_KEY", "another key of this site");
    ASSERT_EQ(login(vc_), 0) << all_log_text();  // stored under the setting's key
  }
  // A password stored under the built-in key does not decrypt while the setting names another.
  const std::string builtin_stored = stored_password("Admin@123");
  Scoped_Env key("FC_VRM_PASSWORD_KEY", "another key of this site");
  FusionCompute_VCenter vc;
  EXPECT_NE(vc.login("127.0.0.1", sim_.http_port(), false, "admin", builtin_stored.c_str(),
                     nullptr),
            0);
  EXPECT_FALSE(vc.logged_in());
}

// A password that does not decrypt (given in plain text, or stored under another key) ends the
// login with one line that says so: no check message, no login request with an empty password.
TEST_F(LoginTest, APasswordNotInItsStoredFormIsNamedAsSuch)
{
  const std::string other_key_stored = [] {
    Scoped_Env key("FC_VRM_PASSWORD_KEY", "the key of another site");
    return stored_password("Admin@123");
  }();
  for (const std::string& password : {std::string("Admin@123"), other_key_stored}) {
    SCOPED_TRACE(password);
    log_.clear();
    clear_requests();
    FusionCompute_VCenter vc;
    EXPECT_EQ(vc.login("127.0.0.1", sim_.http_port(), false, "admin", password.c_str(), nullptr), -1);
    EXPECT_TRUE(logged(LM_ERROR, "The VRM password of user 'admin' is not in its stored form, or "
                                 "was stored with another FC_VRM_PASSWORD_KEY: it does not "
                                 "decrypt. fc_encrypt prints the stored form of a password.\n"))
        << all_log_text();
    EXPECT_FALSE(check_failed("password is NULL")) << all_log_text();
    EXPECT_TRUE(requests("POST", "/service/session").empty());
    EXPECT_FALSE(vc.logged_in());
  }
}

// The password goes in a header of the login: over plain HTTP that is said, once per account.
TEST_F(LoginTest, PlainHttpIsWarnedAboutOncePerAccount)
{
  const std::string warning = "does not use TLS: its password is sent unencrypted at every login.\n";
  // Users no other test logs in with, so that this process has not warned about them yet.
  ASSERT_EQ(login(vc_, "plain-http-user-1", "x"), 10100103);
  ASSERT_EQ(login(vc_, "plain-http-user-1", "x"), 10100103);
  EXPECT_EQ(log_.count(warning), 1u);
  EXPECT_TRUE(log_.contains(LM_WARNING, "The VRM account of user 'plain-http-user-1' at 127.0.0.1:" +
                                            std::to_string(sim_.http_port()) + " " + warning));
  ASSERT_EQ(login(vc_, "plain-http-user-2", "x"), 10100103);
  EXPECT_EQ(log_.count(warning), 2u);

  Scoped_Env ca("FC_TLS_CA_FILE", sim_.ca_file());
  const std::string stored = stored_password("x");
  vc_.login("127.0.0.1", sim_.https_port(), true, "plain-http-user-3", stored.c_str(), nullptr);
  EXPECT_EQ(log_.count(warning), 2u);
}

// A VRM whose certificate is not trusted: the log names the transport's reason.
TEST_F(LoginTest, TlsFailureIsLoggedWithItsReason)
{
  const std::string stored = stored_password("Admin@123");
  EXPECT_EQ(vc_.login("127.0.0.1", sim_.https_port(), true, "admin", stored.c_str(), nullptr), -1);
  EXPECT_TRUE(logged(LM_ERROR, "Failed to get the entry of login.\n"));
  bool named = false;
  for (const testbed::Log_Line& l : log_.lines())
    named = named || (l.priority == LM_ERROR && l.text.rfind("Failed to reach VRM at 127.0.0.1:", 0) == 0 &&
                      l.text.find("SSL certificate problem") != std::string::npos);
  EXPECT_TRUE(named) << all_log_text();
}

// What the caller shows a person names the transport's reason, and a peer that takes the TCP
// connection but never answers the TLS handshake is given up after the settings' time-out.
TEST_F(LoginTest, ALoginThatFailsInTheTransportSaysWhy)
{
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);  // connections complete in the backlog, nobody answers
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const Host_Settings_Data saved = Host_Settings::instance().get();
  Host_Settings_Data settings = saved;
  settings.vrm_connect_timeout = 1;
  Host_Settings::instance().set(settings);

  // The versions query, or the login request itself, gets no answer; or no session can be
  // made because the CA file of the settings does not read.
  struct Case {
    const char* name;
    uint16_t port;
    bool ssl;
    const char* fault;    // null: none
    const char* ca_file;  // FC_TLS_CA_FILE, null: unset
    std::string head;     // what the text starts with
    const char* reason;
  };
  const std::string reach_http =
      "Failed to reach VRM at 127.0.0.1:" + std::to_string(sim_.http_port()) + ": ";
  const Case cases[] = {
      {"untrusted certificate", sim_.https_port(), true, nullptr, nullptr,
       "VRM could not be reached: ", "SSL certificate problem"},
      {"silent TLS peer", ntohs(addr.sin_port), true, nullptr, nullptr,
       "VRM could not be reached: ", "SSL connection timeout"},  // names the step
      {"login request dropped", sim_.http_port(), false,
       R"({"action": "drop", "method": "POST", "path": "^/service/session$", "count": 0})",
       nullptr, reach_http, "Empty reply from server"},
      {"CA file that does not read", sim_.https_port(), true, nullptr, "/nonexistent/ca.pem",
       "VRM could not be reached: ",
       "the CA file '/nonexistent/ca.pem' of FC_TLS_CA_FILE cannot be read: No such file or "
       "directory"},
  };
  const std::string stored = stored_password("Admin@123");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault != nullptr)
      fault(c.fault);
    std::unique_ptr<Scoped_Env> ca;
    if (c.ca_file != nullptr)
      ca = std::make_unique<Scoped_Env>("FC_TLS_CA_FILE", c.ca_file);
    FusionCompute_VCenter vc;
    std::string err;
    EXPECT_EQ(vc.login("127.0.0.1", c.port, c.ssl, "admin", stored.c_str(), &err), -1);
    EXPECT_EQ(err.rfind(c.head, 0), 0u) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(err.find("Other error."), std::string::npos) << err;
    control("DELETE", "faults");
  }
  Host_Settings::instance().set(saved);
  ::close(silent);
}

TEST_F(LoginTest, LogsInOverTlsWithTheConfiguredCa)
{
  Scoped_Env ca("FC_TLS_CA_FILE", sim_.ca_file());
  const std::string stored = stored_password("Admin@123");
  ASSERT_EQ(vc_.login("127.0.0.1", sim_.https_port(), true, "admin", stored.c_str(), nullptr), 0)
      << all_log_text();
  fusioncompute::FusionCompute_Sites sites;
  EXPECT_TRUE(vc_.query_sites(sites));
  EXPECT_EQ(sites.size(), 1u);
}

TEST_F(LoginTest, AccountRecordOverload)
{
  fusioncompute::Vrm_Info info;
  info.host = "127.0.0.1";
  info.port = sim_.http_port();
  info.ssl = false;
  info.username = "admin";
  info.password = stored_password("Admin@123");
  EXPECT_EQ(vc_.login(info, nullptr), 0);
  EXPECT_TRUE(vc_.logged_in());
}

class LargeLoginTest : public Vcenter_Test {
protected:
  LargeLoginTest() : Vcenter_Test(scenario("large.json")) {}
};

TEST_F(LargeLoginTest, TriesVersionsInNumericOrderAndRecordsTheOneThatLoggedIn)
{
  ASSERT_EQ(login(vc_), 0);
  EXPECT_EQ(vc_.version(), "10.0");
  EXPECT_EQ(login_versions(requests("POST", "/service/session")),
            std::vector<std::string>{"10.0"});

  // 10.0 refused for a reason that is not the account's: 9.1 logs in, and is the one recorded.
  clear_requests();
  fault(R"({"action": "error", "method": "POST", "path": "^/service/session$", "count": 2,
            "http_status": 406, "error_code": "10000041"})");
  FusionCompute_VCenter vc;
  std::string err = "untouched";
  ASSERT_EQ(login(vc, "admin", "Admin@123", &err), 0) << all_log_text();
  EXPECT_EQ(err, "untouched");
  EXPECT_EQ(vc.version(), "9.1");
  const std::vector<std::string> versions = login_versions(requests("POST", "/service/session"));
  ASSERT_GE(versions.size(), 2u);
  EXPECT_EQ(versions.front(), "10.0");
  EXPECT_EQ(versions.back(), "9.1");
}

} // namespace
} // namespace vcenter_test
