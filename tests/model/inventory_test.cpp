/*
 * Checks how FusionCompute inventory records (site, host, cluster, folder, portgroup and network
 * adapter) are filled from VRM JSON objects through operator<<, which returns true on success and
 * false after logging an error. Each test loads a fixture file or inline JSON with the model_test
 * helpers and compares the accessors or public fields. Site and host records take their URN from
 * the URI and their type from the URI's segments, while cluster, folder and portgroup keep the
 * fields as sent. Log_Capture collects log lines so a failure can be matched by level and message
 * text.
 */
#include "backup/fusioncompute/agent/common/fusioncompute_base.h"
#include "backup/fusioncompute/agent/common/fusioncompute_cluster.h"
#include "backup/fusioncompute/agent/common/fusioncompute_folder.h"
#include "backup/fusioncompute/agent/common/network_adapter.h"
#include "backup/fusioncompute/agent/common/portgroup.h"
#include "testbed/fixtures/log_capture.h"
#include "tests/model/fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace fc = fusioncompute;
using model_test::fixture_object;
using model_test::parse;

namespace {

TEST(Inventory, site_and_host_load_from_vrm_objects)
{
  // The site fixture must give every accessor below; the URN is the URI's path segments joined
  // with ':' under "urn:".
  fc::FusionCompute_Site site;
  ASSERT_TRUE(site << fixture_object("vrm_site.json"));
  EXPECT_EQ("site-east", site.name());
  EXPECT_EQ("192.168.10.5", site.ip());
  EXPECT_EQ("/service/sites/4F1E2D3C", site.uri());
  EXPECT_EQ("urn:sites:4F1E2D3C", site.urn());
  EXPECT_EQ("normal", site.status());
  EXPECT_EQ(fc::FusionCompute_Base::FusionCompute_Type_SITE, site.type());
  EXPECT_STREQ("site", site.type_str());

  fc::FusionCompute_Host host;
  ASSERT_TRUE(host << fixture_object("vrm_host.json"));
  EXPECT_EQ("cna01", host.name());
  EXPECT_EQ("urn:sites:4F1E2D3C:hosts:2001", host.urn());
  EXPECT_STREQ("host", host.type_str());
}

TEST(Inventory, type_follows_the_uri_not_the_class)
{
  // One FusionCompute_Site object class is used for every row, so the type comes only from the
  // URI: a vms segment gives "vm", a hosts segment gives "host", and a path with neither, even one
  // naming a cluster, reads as "site".
  const std::pair<const char*, const char*> cases[] = {
      {"/service/sites/1/hosts/7", "host"},
      {"/service/sites/1/hosts/7/vms/i-1", "vm"},  // "vms" wins over "hosts" and "sites"
      {"/service/sites/1", "site"},
      {"/service/sites/1/clusters/3", "site"},
  };
  for (const auto& c : cases) {
    fc::FusionCompute_Site rec;
    // The JSON text is built by concatenation with the URI inserted unescaped, so the case strings
    // must not hold a quote or a backslash.
    ASSERT_TRUE(rec << parse(std::string("{\"name\":\"n\",\"status\":\"normal\",\"uri\":\"") +
                             c.first + "\"}").get_obj());
    EXPECT_STREQ(c.second, rec.type_str()) << c.first;
  }
}

TEST(Inventory, base_loader_keeps_ip_escapes_name_and_unifies_status)
{
  fc::FusionCompute_Host host;
  host.ip("10.1.1.1");
  // The raw string's JSON name decodes to 'a', a backslash, 'b' and the control byte 1; the loader
  // writes the backslash as two and the byte as "\x01", and maps "poweroff" to "stopped".
  ASSERT_TRUE(host << parse(R"({"name":"a\\b\u0001","uri":"/service/sites/1/hosts/2","status":"poweroff"})").get_obj());
  EXPECT_EQ("10.1.1.1", host.ip());  // "ip" absent: kept
  EXPECT_EQ("a\\\\b\\x01", host.name());
  EXPECT_EQ("stopped", host.status());

  // The five-argument constructor keeps status and name as given.
  const fc::FusionCompute_Base b("1.2.3.4", "x", "/service/sites/9/vms/i-1", "poweroff",
                                 fc::FusionCompute_Base::FusionCompute_Type_VM);
  // The URN is still derived from the URI: "/service/sites/9/vms/i-1" becomes
  // "urn:sites:9:vms:i-1".
  EXPECT_EQ("poweroff", b.status());
  EXPECT_EQ("urn:sites:9:vms:i-1", b.urn());
}

TEST(Inventory, uri_writer_recomputes_urn_but_not_type)
{
  fc::FusionCompute_Host host;
  ASSERT_TRUE(host << fixture_object("vrm_host.json"));
  // The URI writer runs the URN conversion again, but the type stays what the load set from the
  // earlier hosts path.
  host.uri("/service/sites/4F1E2D3C/vms/i-9");
  EXPECT_EQ("urn:sites:4F1E2D3C:vms:i-9", host.urn());
  EXPECT_STREQ("host", host.type_str());
}

TEST(Inventory, base_loader_failures)
{
  testbed::Log_Capture log;
  fc::FusionCompute_Site site;
  // "status" missing: name and uri already read, the rest untouched, the name not escaped.
  EXPECT_FALSE(site << parse(R"({"name":"a\\b","uri":"/service/sites/1"})").get_obj());
  // The name is still raw because escaping comes after "status" is read; the URN stays empty and
  // the type keeps SITE.
  EXPECT_EQ("a\\b", site.name());
  EXPECT_EQ("/service/sites/1", site.uri());
  EXPECT_EQ("", site.urn());
  EXPECT_EQ(fc::FusionCompute_Base::FusionCompute_Type_SITE, site.type());
  // Only the start of the message is matched, so any wording after the key name may change.
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load information of FusionCompute: key \"status\""));

  // A URI that is not a plain VRM path never becomes a record.
  log.clear();
  fc::FusionCompute_Host host;
  // The ".." segment makes the URI-to-URN conversion refuse, so the load fails before any URN is
  // set.
  EXPECT_FALSE(host << parse(R"({"name":"h","uri":"/service/sites/1/../hosts/2","status":"normal"})").get_obj());
  EXPECT_EQ("", host.urn());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load information of FusionCompute: "));
}

TEST(Inventory, cluster_folder_and_portgroup)
{
  fc::FusionCompute_Cluster cluster;
  ASSERT_TRUE(cluster << fixture_object("vrm_cluster.json"));
  EXPECT_EQ("cluster-a", cluster.name());
  EXPECT_EQ("urn:sites:4F1E2D3C:clusters:117", cluster.urn());
  EXPECT_EQ("/service/sites/4F1E2D3C/clusters/117", cluster.uri());

  // The cluster's URN is stored as sent, even when it does not match its URI.
  ASSERT_TRUE(cluster << parse(R"({"name":"c","urn":"urn:sites:1:clusters:9","uri":"/service/sites/1/clusters/8"})").get_obj());
  // The second load into the same cluster replaces the name and URN from the fixture.
  EXPECT_EQ("urn:sites:1:clusters:9", cluster.urn());

  fc::FusionCompute_Folder folder;
  ASSERT_TRUE(folder << parse(R"({"urn":"urn:sites:1:folders:3","uri":"/service/sites/1/folders/3","name":"f","parentObjUrn":"urn:sites:1"})").get_obj());
  // The folder's parent is stored verbatim from "parentObjUrn" in a public field.
  EXPECT_EQ("urn:sites:1", folder.parent_obj_urn);

  fc::Portgroup pg;
  ASSERT_TRUE(pg << parse(R"({"uri":"/service/sites/1/dvswitchs/1/portgroups/2","urn":"urn:sites:1:dvswitchs:1:portgroups:2","name":"pg"})").get_obj());
  EXPECT_EQ("pg", pg.name);
}

TEST(Inventory, required_keys_fail_with_each_loaders_message)
{
  struct Case {
    std::function<bool(const json_spirit::Object&)> load;
    const char* json;
    const char* message;
  };
  // Each lambda loads into its own new object, so no case sees fields left by another; the
  // messages differ per loader and some end in a newline, so each is matched as text within a log
  // line.
  const Case cases[] = {
      {[](const json_spirit::Object& o) { fc::FusionCompute_Cluster c; return c << o; },
       R"({"name":"c","uri":"/service/sites/1/clusters/8"})",
       "Failed to load information of FusionCompute cluster: key \"urn\" not found.\n"},
      {[](const json_spirit::Object& o) { fc::FusionCompute_Folder f; return f << o; },
       R"({"urn":"u","uri":"/x","name":"f"})",
       "Failed to parse folder of fusioncompute : key \"parentObjUrn\" not found\n"},
      {[](const json_spirit::Object& o) { fc::Portgroup p; return p << o; },
       R"({"uri":"/x","name":"p"})",
       "Failed to parse portgroup: key \"urn\" not found\n"},
      {[](const json_spirit::Object& o) { fc::Network_Adapter n; return n << o; },
       R"({"sequenceNum":1})",
       "Failed to parse network adapter: key \"mac\" not found\n"},
      {[](const json_spirit::Object& o) { fc::Network_Adapter n; return n << o; },
       R"({"mac":"m","sequenceNum":"1"})",
       "Failed to parse network adapter: key \"sequenceNum\""},
  };
  for (const Case& c : cases) {
    // A new capture per case keeps one case's error lines from satisfying the next case's check.
    testbed::Log_Capture log;
    EXPECT_FALSE(c.load(parse(c.json).get_obj())) << c.json;
    EXPECT_TRUE(log.contains(LM_ERROR, c.message)) << c.message;
  }
}

TEST(Inventory, nic_with_only_required_keys)
{
  fc::Network_Adapter nic;
  // Only "mac" and "sequenceNum" are required; every optional string field stays empty when
  // absent.
  ASSERT_TRUE(nic << parse(R"({"mac":"28:6e:d4:88:c6:09","sequenceNum":3})").get_obj());
  EXPECT_EQ("28:6e:d4:88:c6:09", nic.mac);
  EXPECT_EQ(3, nic.sequence_num);
  EXPECT_EQ("", nic.name);
  EXPECT_EQ("", nic.ip);
  EXPECT_EQ("", nic.port_group_urn);
  EXPECT_EQ("", nic.port_group_name);
}

} // namespace
