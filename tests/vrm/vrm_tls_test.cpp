// The session over HTTPS: VRM's certificate must chain to a trusted CA (the system store plus
// the configured CA file); a certificate from another CA is refused before any request.
#include "tests/vrm/vrm_fixture.h"

#include "testbed/fixtures/log_capture.h"

#include <cstdlib>

namespace vrm_test {
namespace {

using fusioncompute::Vrm;

using Tls_Test = Vrm_Test;

TEST_F(Tls_Test, vrm_certificate_is_verified)
{
  const auto versions = [] {
    Vrm vrm("127.0.0.1", sim().https_port(), true);
    Vrm::Ver_Uri_Map map;
    return vrm.get_login_uri(map);
  };

  // The simulator's own CA is in no system store. The log names the transport's reason.
  {
    testbed::Log_Capture cap;
    EXPECT_FALSE(versions());
    const std::string head = "Failed to reach VRM at 127.0.0.1:" + std::to_string(sim().https_port()) +
                             " (GET /service/versions): ";
    bool named = false;
    for (const testbed::Log_Line& l : cap.lines())
      named = named || (l.priority == LM_ERROR && l.text.rfind(head, 0) == 0 &&
                        l.text.find("certificate") != std::string::npos);
    EXPECT_TRUE(named);
  }

  // Trusting another CA does not help either.
  testbed::Vrm_Sim_Process other;
  ASSERT_TRUE(other.start()) << other.error();
  ASSERT_EQ(::setenv("FC_TLS_CA_FILE", other.ca_file().c_str(), 1), 0);
  EXPECT_FALSE(versions());
  EXPECT_TRUE(log().empty());  // refused in the handshake: no request reached VRM

  ASSERT_EQ(::setenv("FC_TLS_CA_FILE", sim().ca_file().c_str(), 1), 0);
  EXPECT_TRUE(versions());
  {
    Vrm vrm("127.0.0.1", sim().https_port(), true);
    ASSERT_EQ(vrm.login("8.0", "/service/session", "admin", "Admin@123"), 0);
    json_spirit::Value sites;
    EXPECT_TRUE(vrm.get("/service/sites", sites, false));
  }
  const json_spirit::Array entries = log();
  ASSERT_FALSE(entries.empty());
  for (const json_spirit::Value& e : entries)
    EXPECT_TRUE(at(e, "tls").get_bool());
  ::unsetenv("FC_TLS_CA_FILE");
}

} // namespace
} // namespace vrm_test
