// The VRM login test through the host against the simulator (basic scenario), and the JSON-RPC
// errors of all three requests in one table.
#include "websvcs_fixture.h"

#include "platform/host/instance_handler.h"
#include "platform/jsonrpc/json_rpc_handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace websvcs_test {
namespace {

using json_spirit::Object;
using json_spirit::Value;

// A port on 127.0.0.1 on which nothing listens (taken, then let go).
int closed_port()
{
  // A failed socket leaves the port at 0, which every caller treats as failure and stops on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // With sin_port left at 0, bind picks a free port on the loopback address, and getsockname reads
  // back which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The socket is bound but never listened on, and it is closed before the number is returned, so
  // nothing is listening on that port afterwards.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  // Only a descriptor that was actually opened is closed; a failed socket call gives -1.
  if (fd >= 0)
    ::close(fd);
  // 0 when socket, bind or getsockname failed, otherwise a port from the kernel's free range.
  return port;
}

// Scans the "users" array of a simulator state dump and returns the first entry whose "name"
// matches, or nullptr when none does. The pointer points into `state`, so it is valid only while
// that object lives.
const Object* user(const Object& state, const std::string& name)
{
  for (const Value& u : state.at("users").get_array())
    if (u.get_obj().at("name").get_str() == name)
      return &u.get_obj();
  return nullptr;
}

// Adds helpers for building login params and checking where the password may not appear.
class Websvcs_Login_Test : public Websvcs_Test {
protected:
  // The params of a login test with this account, changed by `edit`.
  Value params(const std::string& plain_password, bool ssl = true,
               void (*edit)(Object&) = nullptr)
  {
    // The returned Object becomes a Value, so callers can still reach it with get_obj() and change
    // fields such as "port".
    Object p = account(plain_password, ssl);
    // An empty input always yields an explicit empty "password" string, whatever account() put
    // there for it.
    if (plain_password.empty())
      p["password"] = "";
    // The edit runs last, so it can overwrite or erase any field that account() set.
    if (edit != nullptr)
      edit(p);
    return p;
  }

  // Neither form of the password anywhere in an answer or in the log.
  void expect_no_password(const JSON_RPC_Object& answer)
  {
    // Both the serialized answer and the whole captured log are searched for both PASSWORD and
    // stored_password_, so neither form may leak through either channel.
    for (const std::string& text : {dump(answer.to_json()), log_text()}) {
      EXPECT_EQ(text.find(PASSWORD), std::string::npos) << text;
      EXPECT_EQ(text.find(stored_password_), std::string::npos) << text;
    }
  }

  // True when any recorded request contains "POST /service/session". It is a substring test, so a
  // line such as "tls POST /service/session ..." also matches.
  bool login_posted()
  {
    const std::vector<std::string> seen = requests();
    return std::any_of(seen.begin(), seen.end(), [](const std::string& r) {
      return r.find("POST /service/session") != std::string::npos;
    });
  }
};

// Table-driven: each case resets the simulator's failure count and the logs, calls TEST and checks
// the result, the traffic and the simulator's state afterwards.
TEST_F(Websvcs_Login_Test, AnswersTheLoginsCodeAndMessageAsTheSimulatorSawIt)
{
  struct Case {
    const char* what;
    Value params;
    int code;
    const char* message;
    bool reaches_vrm;
    int failures;  // the simulator's count of failed logins of "admin" afterwards
    bool message_is_head = false;  // the message starts so and goes on with the reason
  };
  // Computed once and shared by the table, so the unreachable case points at a port known to have
  // nothing listening.
  const int nobody = closed_port();
  ASSERT_NE(nobody, 0);
  // Login outcomes come back as a normal response whose result holds "code" and "message". Only
  // the unreachable case compares the message by prefix.
  const Case cases[] = {
      {"the right password", params(PASSWORD), 0, "", true, 0},
      // Refused as API user, then tried once as local user: two failures.
      {"a wrong password", params("Wrong@123"), 10100103, "Invalid username or password.", true, 2},
      {"an empty password", params(""), -1, "", false, 0},
      {"a host nobody answers on", [&] {
         // Immediately invoked lambda: the same params as the right-password case with only "port"
         // replaced.
         Value v = params(PASSWORD);
         v.get_obj()["port"] = nobody;
         return v;
       }(), -1, "VRM could not be reached: ", false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the recorded requests limits login_posted and the TLS check to the traffic of this
    // case alone.
    clear_requests();
    // Setting admin's failures back to 0 makes each case's expected count absolute. Without it,
    // the wrong password's 2 would pile up onto later cases.
    const Value reset(Object{{"name", "admin"}, {"failures", 0}});
    ASSERT_TRUE(sim_.control("POST", "user", &reset));
    // Clearing the log keeps expect_no_password from finding text left by an earlier case.
    log_.clear();
    const JSON_RPC_Object answer = call(TEST, c.params);
    ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE) << dump(answer.to_json()) << log_text();
    EXPECT_EQ(answer.id, Value(1));
    // Prefix case: rfind(head, 0) is 0 only when the message starts with head. The size check
    // demands text after it; for "VRM could not be reached: " the message must be longer than that
    // head.
    if (c.message_is_head) {
      ASSERT_EQ(answer.result.type(), json_spirit::obj_type) << dump(answer.to_json());
      EXPECT_EQ(answer.result.get_obj().at("code"), Value(c.code));
      const std::string message = answer.result.get_obj().at("message").get_str();
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      EXPECT_GT(message.size(), std::string(c.message).size()) << message;
    } else {
      // Exact comparison: the right password and the empty password both expect an empty message,
      // so any extra text fails.
      EXPECT_EQ(answer.result, Value(Object{{"code", c.code}, {"message", c.message}}));
    }
    expect_no_password(answer);

    EXPECT_EQ(login_posted(), c.reaches_vrm);
    // Every request the simulator saw must begin with "tls ", i.e. none arrived over plain HTTP.
    for (const std::string& r : requests())
      EXPECT_EQ(r.rfind("tls ", 0), 0u) << "over TLS only: " << r;
    // State is read after the call, so the failure count and token list reflect this login.
    const Object state = control_get("state");
    const Object* const admin = user(state, "admin");
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(admin->at("failures").get_int(), c.failures);
    // The session is not kept: a successful login is logged out at once.
    EXPECT_TRUE(state.at("tokens").get_array().empty());
  }
}

TEST_F(Websvcs_Login_Test, ThePasswordGoesOnlyToAVrmWhoseCertificateIsTrusted)
{
  // Without the simulator's CA the handshake fails before anything is sent.
  ::unsetenv("FC_TLS_CA_FILE");
  // With FC_TLS_CA_FILE unset, the simulator's certificate cannot be verified; the login fails
  // with code -1 and a curl certificate reason.
  const JSON_RPC_Object answer = call(TEST, params(PASSWORD));
  ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE);
  ASSERT_EQ(answer.result.type(), json_spirit::obj_type) << dump(answer.to_json());
  EXPECT_EQ(answer.result.get_obj().at("code"), Value(-1));
  EXPECT_NE(answer.result.get_obj().at("message").get_str().find("SSL certificate problem"),
            std::string::npos)
      << dump(answer.to_json());
  // No request reached the simulator, so the password was never sent.
  EXPECT_TRUE(requests().empty());
  expect_no_password(answer);
}

// A login that fails on this side, in the transport or in VRM answers why, in the words a job's
// log gives after "Failed to login VRM: ", never an empty message.
TEST_F(Websvcs_Login_Test, AFailedLoginAnswersItsReason)
{
  // Port 0 means no free port could be obtained; the "port refused" case would be meaningless.
  const int nobody = closed_port();
  ASSERT_NE(nobody, 0);
  const std::string at_sim = "127.0.0.1:" + std::to_string(sim_.https_port());
  const std::string unreachable = "VRM could not be reached: ";
  struct Case {
    const char* what;
    const char* ca_file;  // FC_TLS_CA_FILE; null: unset
    int port;
    const char* fault;  // a simulator fault rule, or null
    int code;
    std::string head;    // what the message starts with
    const char* reason;  // ... and what it holds after that
    bool reaches_vrm;
  };
  // Held in a named string so the c_str() pointers stored in the table stay valid for the whole
  // loop.
  const std::string sim_ca = sim_.ca_file();
  const Case cases[] = {
      {"untrusted certificate", nullptr, sim_.https_port(), nullptr, -1, unreachable,
       "SSL certificate problem", false},
      {"CA file missing", "/nonexistent/ca.pem", sim_.https_port(), nullptr, -1,
       unreachable + "the CA file '/nonexistent/ca.pem' of FC_TLS_CA_FILE cannot be read: ",
       "No such file or directory", false},
      {"port refused", sim_ca.c_str(), nobody, nullptr, -1, unreachable,
       "Failed to connect to 127.0.0.1 port", false},
      {"login dropped", sim_ca.c_str(), sim_.https_port(),
       R"({"action": "drop", "method": "POST", "path": "^/service/session$", "count": 0})", -1,
       "Failed to reach VRM at " + at_sim + ": ", "Empty reply from server", true},
      {"login answered 503", sim_ca.c_str(), sim_.https_port(),
       R"({"action": "raw", "method": "POST", "path": "^/service/session$", "count": 0,
           "http_status": 503, "body_text": "Service Unavailable"})",
       -1, "VRM at " + at_sim + " answered the login with HTTP status 503.", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fault rules are removed before each case so one case's drop or 503 rule cannot affect the
    // next.
    ASSERT_TRUE(sim_.control("DELETE", "faults"));
    if (c.fault != nullptr)
      fault(c.fault);
    // Each case sets or unsets the CA variable itself, because an earlier case may have changed
    // it.
    if (c.ca_file != nullptr)
      ASSERT_EQ(::setenv("FC_TLS_CA_FILE", c.ca_file, 1), 0);
    else
      ASSERT_EQ(::unsetenv("FC_TLS_CA_FILE"), 0);
    clear_requests();
    Value p = params(PASSWORD);
    // Only the port varies; host, user and password stay those of the right-password login.
    p.get_obj()["port"] = c.port;
    const JSON_RPC_Object answer = call(TEST, p);
    ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE) << dump(answer.to_json());
    ASSERT_EQ(answer.result.type(), json_spirit::obj_type) << dump(answer.to_json());
    EXPECT_EQ(answer.result.get_obj().at("code"), Value(c.code));
    const std::string message = answer.result.get_obj().at("message").get_str();
    EXPECT_EQ(message.rfind(c.head, 0), 0u) << message;
    // The reason is searched only past the head, so text in the head cannot satisfy it. An empty
    // reason, as in the 503 case, always matches because find("", pos) returns pos.
    EXPECT_NE(message.find(c.reason, c.head.size()), std::string::npos) << message;
    EXPECT_EQ(message.find("Other error."), std::string::npos) << message;
    // Only heads ending in a space promise a reason after them; the 503 head ends in '.', so it is
    // skipped. The message must run at least two characters past the head.
    if (c.head.back() == ' ')
      EXPECT_GT(message.size(), c.head.size() + 1) << "names a reason: " << message;
    EXPECT_EQ(login_posted(), c.reaches_vrm);
    expect_no_password(answer);
  }
  // Faults are cleared at the end too, so later tests start without this test's rules.
  ASSERT_TRUE(sim_.control("DELETE", "faults"));
}

TEST_F(Websvcs_Login_Test, PlainHttpOnlyWhenTheHostAllowsIt)
{
  // ssl=false without the host's permission is rejected as a JSON-RPC error, not as a login result
  // with a code.
  const JSON_RPC_Object refused = call(TEST, params(PASSWORD, false));
  ASSERT_EQ(refused.type, JSON_RPC_Object::TYPE_RESPONSE_ERROR);
  EXPECT_EQ(refused.errnum, JSON_RPC_E_INVALID_PARAMS);
  EXPECT_EQ(refused.errmsg, "Plain HTTP to VRM is not allowed on this agent");
  EXPECT_TRUE(requests().empty()) << "refused before any connection";
  // The refusal is also logged at error level, even though no connection was made.
  EXPECT_TRUE(log_.contains(LM_ERROR, "over plain HTTP: plain VRM connections are not allowed"));

  // Once the host allows plain connections, the same params log in successfully.
  allow_plain_vrm(true);
  const JSON_RPC_Object allowed = call(TEST, params(PASSWORD, false));
  EXPECT_EQ(allowed.result, Value(Object{{"code", 0}, {"message", ""}}));
  ASSERT_TRUE(login_posted());
  // The first recorded request starts with "GET " and has no "tls " prefix, showing it went over
  // plain HTTP.
  EXPECT_EQ(requests().front().rfind("GET ", 0), 0u) << "plain HTTP";
  expect_no_password(allowed);
}

TEST_F(Websvcs_Login_Test, TheTargetIsLoggedAndDefaultsToTlsOnPort7443)
{
  Value p = params(PASSWORD);
  // Without "port" and "ssl" the defaults apply, which the expected log line shows as https on
  // port 7443.
  p.get_obj().erase("port");
  p.get_obj().erase("ssl");
  // The result is ignored; only the log line naming the target is checked.
  call(TEST, p);
  EXPECT_TRUE(log_.contains(LM_INFO,
                            "Testing the VRM login of user 'admin' at https://127.0.0.1:7443.\n"))
      << log_text();
  log_.clear();
  // With the simulator's port given, the log names that port instead of the default.
  call(TEST, params(PASSWORD));
  EXPECT_TRUE(log_.contains(LM_INFO, "Testing the VRM login of user 'admin' at https://127.0.0.1:" +
                                         std::to_string(sim_.https_port()) + ".\n"))
      << log_text();
}

// Every JSON-RPC error of the three requests: code, message, the request's id, a null data
// value, and nothing of VRM's reply or of the password in the answer.
TEST_F(Websvcs_Login_Test, JsonRpcErrorsOfEveryRequest)
{
  // Shared tail of the three fault rules: it closes their JSON object and gives VRM an error body
  // with the marker VRM-BODY-TEXT, which must never reach an answer.
  const std::string vrm_refusal =
      R"(, "error_code": "10000001", "error_des": "VRM-BODY-TEXT Admin@123"})";
  // Each rule is a JSON prefix plus vrm_refusal, matching GET requests whose path fits the regex.
  const std::string hosts_fault =
      R"({"action": "error", "method": "GET", "path": "/hosts$")" + vrm_refusal;
  const std::string sites_fault =
      R"({"action": "error", "method": "GET", "path": "^/service/sites$")" + vrm_refusal;
  const std::string datastores_fault =
      R"({"action": "error", "method": "GET", "path": "/datastores$")" + vrm_refusal;
  // Cases with `none` expect an empty errmsg.
  const char* const none = nullptr;
  const char* const account_refused =
      "Invalid params: a VRM account needs \"host\", \"username\" and \"password\" as strings "
      "and a \"port\" from 1 to 65535.";
  struct Case {
    const char* method;
    std::string params;
    std::string fault;  // a simulator fault rule, or empty
    int code;
    const char* message;  // null: no message
    bool reaches_vrm;
  };
  // Cases without reaches_vrm fail in parameter or configuration checks before any request; the
  // others reach the simulator before failing.
  const Case cases[] = {
      {LIST, R"([])", "", JSON_RPC_E_INVALID_PARAMS, none, false},
      {LIST, R"({"subtype": "inventory", "view": ""})", "", JSON_RPC_E_INVALID_PARAMS,
       "Invalid params", false},
      {LIST, R"({"uuid": 5, "subtype": "inventory", "view": ""})", "", JSON_RPC_E_INVALID_PARAMS,
       "Invalid params", false},
      {LIST, R"({"uuid": "inst-1", "subtype": "inventory"})", "", JSON_RPC_E_INVALID_PARAMS,
       "Invalid params", false},
      {LIST, R"({"uuid": "inst-1", "subtype": "search", "view": "", "search_limit": -1})", "",
       JSON_RPC_E_INVALID_PARAMS, "Invalid params", false},
      {LIST, R"({"uuid": "inst-1", "subtype": "List", "view": ""})", "", JSON_RPC_E_INVALID_PARAMS,
       "Invalid subtype", false},
      {LIST, R"({"uuid": "no-such", "subtype": "inventory", "view": ""})", "",
       JSON_RPC_E_INTERNAL_ERROR, "Failed to get the configuration of vrm of host", false},
      {LIST, R"({"uuid": "bad-pw", "subtype": "inventory", "view": ""})", "",
       JSON_RPC_E_INTERNAL_ERROR, "Failed to login virtual center", true},
      {LIST, R"({"uuid": "inst-1", "subtype": "inventory", "view": "", "type": "Bogus"})", "",
       JSON_RPC_E_INTERNAL_ERROR, "Failed to list items", true},
      {LIST, R"({"uuid": "inst-1", "subtype": "inventory", "view": "", "type": "Cluster",
                 "url": "/service/sites/../../etc"})", "",
       JSON_RPC_E_INTERNAL_ERROR, "Failed to list items", true},
      {LIST, R"({"uuid": "inst-1", "subtype": "search", "view": ""})", hosts_fault,
       JSON_RPC_E_INTERNAL_ERROR, "Failed to search", true},
      {SCAN, R"([])", "", JSON_RPC_E_INVALID_PARAMS,
       "Invalid params: params type must be object.", false},
      {SCAN, R"({})", "", JSON_RPC_E_INVALID_PARAMS,
       "Invalid params: 'uuid' is expected as string in params.", false},
      {SCAN, R"({"uuid": 1})", "", JSON_RPC_E_INVALID_PARAMS,
       "Invalid params: 'uuid' is expected as string in params.", false},
      {SCAN, R"({"uuid": "no-such"})", "", JSON_RPC_E_INTERNAL_ERROR,
       "Failed to get vrm's configuration", false},
      {SCAN, R"({"uuid": "bad-pw"})", "", JSON_RPC_E_INTERNAL_ERROR,
       "Failed to login virtual center", true},
      {SCAN, R"({"uuid": "inst-1"})", sites_fault, JSON_RPC_E_INTERNAL_ERROR,
       "Failed to query sites", true},
      {SCAN, R"({"uuid": "inst-1"})", datastores_fault, JSON_RPC_E_INTERNAL_ERROR,
       "Failed to query datastores", true},
      // The login test says what is wrong with the account it was given.
      {TEST, R"("not an object")", "", JSON_RPC_E_INVALID_PARAMS,
       "Invalid params: params type must be object.", false},
      {TEST, R"({"username": "admin", "password": "x"})", "", JSON_RPC_E_INVALID_PARAMS,
       account_refused, false},
      {TEST, R"({"host": "127.0.0.1", "username": "admin"})", "", JSON_RPC_E_INVALID_PARAMS,
       account_refused, false},
      {TEST, R"({"host": "127.0.0.1", "port": 70000, "username": "admin", "password": "x"})", "",
       JSON_RPC_E_INVALID_PARAMS, account_refused, false},
      {TEST, R"({"host": "127.0.0.1", "port": 99999, "username": "admin", "password": "x"})", "",
       JSON_RPC_E_INVALID_PARAMS, account_refused, false},
      {TEST, R"({"host": "127.0.0.1", "ssl": false, "username": "admin", "password": "x"})", "",
       JSON_RPC_E_INVALID_PARAMS, "Plain HTTP to VRM is not allowed on this agent", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    // Faults are reset per case; the rule, if any, is set after clearing so it applies only to
    // this call.
    ASSERT_TRUE(sim_.control("DELETE", "faults"));
    if (!c.fault.empty())
      fault(c.fault);
    clear_requests();
    const JSON_RPC_Object answer = call(c.method, c.params);
    // Every case must end as a JSON-RPC error response carrying the request's id 1.
    ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE_ERROR) << dump(answer.to_json());
    EXPECT_EQ(answer.id, Value(1));
    EXPECT_EQ(answer.errnum, c.code);
    // A null expected message is compared as an empty string.
    EXPECT_EQ(answer.errmsg, c.message != nullptr ? c.message : "");
    EXPECT_TRUE(answer.data.is_null());
    const std::string text = dump(answer.to_json());
    // The answer may carry neither the simulator's error body nor either form of the password.
    EXPECT_EQ(text.find("VRM-BODY-TEXT"), std::string::npos) << text;
    EXPECT_EQ(text.find(PASSWORD), std::string::npos) << text;
    EXPECT_EQ(text.find(stored_password_), std::string::npos) << text;
    // A handler that gives no text still sends one: JSON-RPC 2.0 requires it.
    EXPECT_EQ(text.find(R"("message":null)"), std::string::npos) << text;
    // A request is recorded only when a case gets past the checks, matching its reaches_vrm.
    EXPECT_EQ(!requests().empty(), c.reaches_vrm) << "requests reach VRM only past the checks";
  }
}

TEST_F(Websvcs_Login_Test, AMessageThatIsNoRequestIsDroppedWithTheCheckMessage)
{
  // Each of the three handlers is checked the same way, looked up by its service name.
  for (const char* service : {"JSON_RPC_FusionCompute_List_Handler",
                              "JSON_RPC_FusionCompute_Scan_Storages_Handler",
                              "JSON_RPC_FusionCompute_Test_Handler"}) {
    SCOPED_TRACE(service);
    JSON_RPC_Handler* const handler = loader_.find<JSON_RPC_Handler>(service);
    ASSERT_NE(handler, nullptr);
    JSON_RPC_Object note;
    // A notification instead of a request: each handler must refuse it.
    note.type = JSON_RPC_Object::TYPE_NOTIFY;
    note.method = "m";
    note.params = Object{{"uuid", "inst-1"}};
    auto channel = std::make_shared<JSON_RPC_Local_Channel>();
    log_.clear();
    // The handler returns -1 and sends nothing on the channel, so a notification never gets an
    // answer.
    EXPECT_EQ(handler->handle_object(channel, make_json_rpc_object(std::move(note))), -1);
    EXPECT_TRUE(channel->sent().empty());
    bool logged = false;
    // The log must hold an emergency line that starts with "Unexpected error in " and contains the
    // check's message.
    for (const testbed::Log_Line& l : log_.lines())
      logged = logged || (l.priority == LM_EMERGENCY &&
                          l.text.find("obj is not JSON-RPC request!\n") != std::string::npos &&
                          l.text.rfind("Unexpected error in ", 0) == 0);
    EXPECT_TRUE(logged) << log_text();
  }
  // No handler reached the simulator for any of the notifications.
  EXPECT_TRUE(requests().empty());
}

} // namespace
} // namespace websvcs_test
