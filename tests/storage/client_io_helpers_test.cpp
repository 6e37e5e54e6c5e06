// The plug-in's helpers that fill client IO options from the agent host and a job definition.
#include "backup/client_io/client_io_options.h"
#include "platform/client_io/io_connection_factory.h"
#include "platform/host/host_settings.h"
#include "platform/http/http_headers.h"
#include "platform/job/job_definition.h"

#include <gtest/gtest.h>

namespace {

// Host_Settings is one instance for the whole process, so SetUp saves its data and TearDown puts
// it back. Without that, the keys set here would stay for every later test.
class Host_Keys : public ::testing::Test {
protected:
  void SetUp() override { saved_ = Host_Settings::instance().get(); }
  void TearDown() override { Host_Settings::instance().set(saved_); }

  // Gives the host and the node different keys, so a test can see which of the two the option
  // helpers pick for a given on_backupd.
  static void keys(bool on_backupd)
  {
    Host_Settings_Data d;
    d.access_key = "host-key";
    d.node_access_key = "node-key";
    d.on_backupd = on_backupd;
    Host_Settings::instance().set(d);
  }

  Host_Settings_Data saved_;
};

// set_options_by_host takes the node key on backupd and the host key elsewhere, and stores it
// under the X-Access-Key header name. It adds to extra_options without clearing them, so the
// preset "Other" stays and the count is 2.
TEST_F(Host_Keys, the_access_key_of_the_host_becomes_a_header_option)
{
  const std::string header = http_head_string(HTTP_HEAD_X_ACCESS_KEY, 0);
  struct Case {
    bool on_backupd;
    const char* key;
  } cases[] = {{false, "host-key"}, {true, "node-key"}};
  for (const Case& c : cases) {
    keys(c.on_backupd);
    Client_IO_Base::Options o;
    o.set_extra_option("Other", "x");
    set_options_by_host(o);
    EXPECT_EQ(c.key, o.extra_options.at(header));
    EXPECT_EQ("x", o.extra_options.at("Other"));
    EXPECT_EQ(2u, o.extra_options.size());
  }
}

// Header numbers outside the table, here -1 and HTTP_HEAD_COUNT + 5, have no name, so
// set_http_head_to_options adds nothing for them.
TEST(Client_IO_Helpers, a_header_without_a_name_sets_nothing)
{
  Client_IO_Base::Options o;
  set_http_head_to_options(o, -1, "v");
  set_http_head_to_options(o, HTTP_HEAD_COUNT + 5, "v");
  EXPECT_TRUE(o.extra_options.empty());
  set_access_key_to_options(o, "k");
  EXPECT_EQ("k", o.extra_options.at(http_head_string(HTTP_HEAD_X_ACCESS_KEY, 0)));
}

// set_options_by_job_def copies the retry time and resumption buffer and replaces both rate limit
// lists with the job's own, even an empty one. It leaves compression and overwrite as they were
// and does not change the definition.
TEST(Client_IO_Helpers, job_definition_replaces_retry_buffer_and_whole_limits)
{
  Job_Definition def;
  def.id("nightly");
  def.max_seconds_retry(77);
  def.resumption_buffer_size(8192);
  def.rate_limits().dest_rate_limits = {{0, 100, 4000}};
  def.rate_limits().src_rate_limits = {};
  Client_IO_Base::Options o;
  o.rate_limits.src_rate_limits = {{1, 2, 3}, {4, 5, 6}};
  o.compression_method = COMPR_ZSTD;
  o.overwrite = true;
  set_options_by_job_def(o, def);
  EXPECT_EQ(77u, o.max_seconds_retry);
  EXPECT_EQ(8192u, o.resumption_buffer_size);
  // The job's streams share one budget: each connection gets the whole limit, the job's id
  // and a tag of its own run.
  ASSERT_EQ(1u, o.rate_limits.dest_rate_limits.size());
  EXPECT_EQ(4000u, o.rate_limits.dest_rate_limits[0].max_bytes_per_second);
  EXPECT_EQ("nightly", o.rate_budget);
  // The run tag is 36 characters long and differs on every call, so two runs of one job never
  // share it.
  EXPECT_EQ(36u, o.rate_budget_run.size());
  Client_IO_Base::Options again;
  set_options_by_job_def(again, def);
  EXPECT_NE(o.rate_budget_run, again.rate_budget_run);
  EXPECT_TRUE(o.rate_limits.src_rate_limits.empty());
  EXPECT_EQ(4000u, def.rate_limits().dest_rate_limits[0].max_bytes_per_second);
  EXPECT_EQ(COMPR_ZSTD, o.compression_method);
  EXPECT_TRUE(o.overwrite);
}

TEST(Client_IO_Helpers, defaults_of_the_small_records)
{
  const Pool_Info p;
  EXPECT_TRUE(p.device_exists);
  EXPECT_FALSE(p.multidevice || p.server_side_encryption || p.s3_enabled);
  EXPECT_EQ(ENCRYPT_NONE, p.cipher);
  const IO_Connection_Factory::Options f;
  EXPECT_FALSE(f.is_restore || f.ssl);
  EXPECT_EQ(0, f.port);
  EXPECT_EQ(0, f.retry_seconds);
  EXPECT_TRUE(f.host.empty() && f.access_key.empty() && f.device_uuid.empty());
}

} // namespace
