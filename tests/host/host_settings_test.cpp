// Host settings: the settings file, refused settings and the environment overrides.
#include "platform/host/host_manager.h"
#include "platform/host/host_settings.h"
#include "testbed/fixtures/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks how host settings are read: parse_host_settings turns JSON text into a Host_Settings_Data
// and refuses mistyped or out-of-range values with a non-empty error, apply_host_environment then
// lets FC_ variables replace what the file set, and Host_Settings::instance().load does both for a
// path and passes the result to the WebSocket_Options and Host_Manager singletons. The text below
// sets every field the first test reads back. Clean_Environment clears the variables on entry and
// exit, so each case sees only what it sets itself.
const char* const full = R"({
  "svc_conf": "/etc/agent/svc.conf", "host_id": "host-1",
  "backup_server": {"host": "backupd.local", "port": 8443, "ssl": true},
  "access_key": "ak", "node_access_key": "nak", "on_backupd": true, "allow_plain_vrm": true,
  "storage_pools": [{"uuid": "p1", "name": "pool one", "url": "/srv/pool1", "quota": 5}],
  "instances": {"inst-1": {"host": "vrm", "username": "admin", "password": "c2VjcmV0"}},
  "rpc_methods": {"fusioncompute.list": "JSON_RPC_FusionCompute_List_Handler"}
})";

// Clears the variables the settings read, for the life of the object.
struct Clean_Environment {
  // Clearing on construction as well as destruction keeps variables left by an earlier test or the
  // shell out of the case.
  Clean_Environment()
  {
    for (const char* v : vars)
      ::unsetenv(v);
  }
  ~Clean_Environment()
  {
    for (const char* v : vars)
      ::unsetenv(v);
  }
  static constexpr const char* vars[] = {
      "FC_SVC_CONF", "FC_HOST_ID", "FC_BACKUP_SERVER", "FC_BACKUP_SERVER_SSL", "FC_ACCESS_KEY",
      "FC_NODE_ACCESS_KEY", "FC_ON_BACKUPD", "FC_HOST_SETTINGS", "FC_ALLOW_PLAIN_VRM",
      "FC_VRM_CONNECT_TIMEOUT", "FC_SERVANT_REQUEST_TIMEOUT"};
};

TEST(Host_Settings, ReadsTheSettingsFile)
{
  Clean_Environment env;
  Host_Settings_Data d;
  std::string error;
  ASSERT_EQ(parse_host_settings(full, d, error), 0) << error;
  EXPECT_EQ(d.svc_conf, "/etc/agent/svc.conf");
  EXPECT_EQ(d.backup_server_host, "backupd.local");
  EXPECT_EQ(d.backup_server_port, 8443);
  EXPECT_TRUE(d.backup_server_ssl);
  EXPECT_EQ(d.access_key, "ak");
  EXPECT_EQ(d.node_access_key, "nak");
  EXPECT_TRUE(d.on_backupd);
  EXPECT_TRUE(d.allow_plain_vrm);
  // Pools are keyed by their uuid "p1", not their name; quota, which has no field of its own, is
  // kept in attributes.
  ASSERT_EQ(d.storage_pools.count("p1"), 1u);
  EXPECT_EQ(d.storage_pools.at("p1").url, "/srv/pool1");
  EXPECT_EQ(d.storage_pools.at("p1").attributes.count("quota"), 1u);
  ASSERT_EQ(d.instances.count("inst-1"), 1u);
  EXPECT_EQ(d.rpc_methods.at("fusioncompute.list"), "JSON_RPC_FusionCompute_List_Handler");
}

TEST(Host_Settings, RefusesMistypedSettings)
{
  // Each text fails for one reason: not JSON, not an object, a value of the wrong JSON kind, a
  // pool without a uuid, or a number out of range. Ports 0 and 70000 are refused, as are a VRM
  // time-out of 0 and a servant time-out of -1 or 86401, while a servant time-out of 0 is accepted
  // in the next test.
  const char* const bad[] = {
      "{", "[]",
      R"({"access_key": 5})",
      R"({"backup_server": "host:1"})",
      R"({"backup_server": {"port": 0}})",
      R"({"backup_server": {"port": 70000}})",
      R"({"on_backupd": "yes"})",
      R"({"allow_plain_vrm": 1})",
      R"({"storage_pools": {}})",
      R"({"storage_pools": [{"name": "no uuid"}]})",
      R"({"storage_pools": [5]})",
      R"({"instances": {"i": "not an account"}})",
      R"({"rpc_methods": {"m": 1}})",
      R"({"vrm_connect_timeout": 0})",
      R"({"vrm_connect_timeout": "10"})",
      R"({"servant_request_timeout": -1})",
      R"({"servant_request_timeout": 86401})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Host_Settings_Data d;
    std::string error;
    EXPECT_EQ(parse_host_settings(text, d, error), -1);
    EXPECT_FALSE(error.empty());
  }
}

TEST(Host_Settings, TimeOutsFromTheFileAndTheEnvironment)
{
  // File text, environment (null: unset), and the two time-outs that result.
  struct Case {
    const char* text;
    const char* vrm_env;
    const char* servant_env;
    unsigned vrm;
    unsigned servant;
  };
  // Traced: with neither file nor environment the defaults are 120 and 60; file values 5 and 0 are
  // kept; environment values 30 and 7 replace the file's 5 and the default; a VRM value of "0" and
  // a servant value of "x" are refused, so 5 from the file and the default 60 remain.
  const Case cases[] = {
      {"{}", nullptr, nullptr, 120, 60},
      {R"({"vrm_connect_timeout": 5, "servant_request_timeout": 0})", nullptr, nullptr, 5, 0},
      {R"({"vrm_connect_timeout": 5})", "30", "7", 30, 7},
      {R"({"vrm_connect_timeout": 5})", "0", "x", 5, 60},  // refused values leave the file's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Clean_Environment env;
    if (c.vrm_env != nullptr)
      ::setenv("FC_VRM_CONNECT_TIMEOUT", c.vrm_env, 1);
    if (c.servant_env != nullptr)
      ::setenv("FC_SERVANT_REQUEST_TIMEOUT", c.servant_env, 1);
    Host_Settings_Data d;
    std::string error;
    ASSERT_EQ(parse_host_settings(c.text, d, error), 0) << error;
    apply_host_environment(d);
    EXPECT_EQ(d.vrm_connect_timeout, c.vrm);
    EXPECT_EQ(d.servant_request_timeout, c.servant);
  }
}

TEST(Host_Settings, EnvironmentOverridesTheFile)
{
  Clean_Environment env;
  const std::string file = ::testing::TempDir() + "host_settings_test.json";
  std::ofstream(file) << full;
  ::setenv("FC_BACKUP_SERVER", "10.0.0.5:9443", 1);
  ::setenv("FC_BACKUP_SERVER_SSL", "false", 1);
  ::setenv("FC_ACCESS_KEY", "from-env", 1);
  ::setenv("FC_ON_BACKUPD", "not a flag", 1);  // ignored
  ::setenv("FC_ALLOW_PLAIN_VRM", "off", 1);
  std::string error;
  ASSERT_EQ(Host_Settings::instance().load(file, error), 0) << error;
  EXPECT_EQ(WebSocket_Options::instance()->host(), "10.0.0.5");
  EXPECT_EQ(WebSocket_Options::instance()->port(), 9443);
  EXPECT_FALSE(WebSocket_Options::instance()->ssl());
  EXPECT_EQ(Host_Manager::instance()->access_key(), "from-env");
  EXPECT_EQ(Host_Manager::instance()->node_access_key(), "nak");
  EXPECT_TRUE(Host_Manager::instance()->on_backupd());
  EXPECT_FALSE(Host_Manager::instance()->allow_plain_vrm());

  // Without a file the defaults stand and the service configuration sits in the
  // configuration folder; a named file that is missing is an error.
  ::setenv("FC_ROOT_DIR", "/tmp/fc-settings-root", 1);
  ::unsetenv("FC_BACKUP_SERVER");
  ::unsetenv("FC_ALLOW_PLAIN_VRM");
  // An empty path loads no file, so the defaults stand; with FC_ROOT_DIR set, svc_conf and
  // state_dir are built under that root.
  ASSERT_EQ(Host_Settings::instance().load("", error), 0) << error;
  const Host_Settings_Data d = Host_Settings::instance().get();
  EXPECT_EQ(d.settings_file, "");
  EXPECT_FALSE(d.allow_plain_vrm) << "plain HTTP to VRM is off unless allowed";
  EXPECT_EQ(d.svc_conf, "/tmp/fc-settings-root/etc/opt/varnel/orbane3/agent/svc.conf");
  EXPECT_EQ(d.backup_server_host, "127.0.0.1");
  EXPECT_EQ(Host_Settings::state_dir(), "/tmp/fc-settings-root/var/opt/varnel/orbane3/agent");
  EXPECT_EQ(Host_Settings::instance().load("/nonexistent/host.json", error), -1);
  ::setenv("FC_HOST_SETTINGS", "/nonexistent/host.json", 1);
  // With an empty path load takes the file named by FC_HOST_SETTINGS, so a missing file there
  // fails just as a missing path passed in does.
  EXPECT_EQ(Host_Settings::instance().load("", error), -1);
  ::unsetenv("FC_ROOT_DIR");
}

} // namespace

// A settings file that others may read is loaded, with a warning that names it and its mode.
TEST(Host_Settings, WarnsWhenOthersMayReadTheFile)
{
  Clean_Environment env;
  char dir_template[] = "/tmp/fc-settings-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string file = std::string(dir_template) + "/host.json";
  std::ofstream(file) << full;
  struct Case {
    mode_t mode;
    bool warned;
  };
  // Only read permission for group or others warns: 0640, 0604 and 0644 warn, while 0620, which
  // lets the group write but not read, stays silent like 0600 and 0400.
  const Case cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true},
                        {0620, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    testbed::Log_Capture log;
    std::string error;
    // The file loads whatever its mode; the warning is the only difference.
    ASSERT_EQ(Host_Settings::instance().load(file, error), 0) << error;
    EXPECT_EQ(Host_Settings::instance().get().access_key, "ak");
    EXPECT_EQ(log.contains(LM_WARNING, "UNPROTECTED SETTINGS FILE: " + file), c.warned);
    if (c.warned) {
      char mode[8];
      // The mode is printed as four octal digits, so 0644 is expected as "(mode 0644)"; eight
      // bytes hold the digits and the terminator.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_TRUE(log.contains(std::string("(mode ") + mode + ")"));
    }
  }
  ::unlink(file.c_str());
  ::rmdir(dir_template);
}
