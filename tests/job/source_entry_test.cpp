// Source entries of backup and restore jobs: required and optional keys, defaults, skipped
// elements, the failure messages and the lookups.
#include "backup/fusioncompute/agent/job/backup_source_entry.h"
#include "backup/fusioncompute/agent/job/restore_source_entry.h"
#include "platform/json/json_parser.h"
#include "testbed/fixtures/log_capture.h"

#include <gtest/gtest.h>

namespace {

using fusioncompute::Backup_Source_Entry;
using fusioncompute::Restore_Source_Entry;

// A parse failure is flagged through EXPECT, and any text that is not an object yields an empty
// object, so the entry under test always has an object to read.
json_spirit::Object object(const std::string& text)
{
  json_spirit::Value v;
  EXPECT_TRUE(json_spirit::read(text, v)) << text;
  return v.type() == json_spirit::obj_type ? v.get_obj() : json_spirit::Object();
}

TEST(Backup_Source_Entry, LoadsThreeRequiredStrings)
{
  struct Case {
    const char* text;
    bool ok;
    const char* type;
    const char* name;
  };
  // Reading checks type, name and url in that order and stops at the first key that is missing or
  // not a string. Without url, type and name already hold the h1 values; without type, name stays
  // empty even though the text gives it.
  const Case cases[] = {
      {R"({"type":"VirtualMachine","name":"vm1","url":"https://vrm/service/sites/1/vms/i-1"})",
       true, "VirtualMachine", "vm1"},
      {R"({"type":"Cluster","name":"c1","url":"u","extra":1})", true, "Cluster", "c1"},
      // Fields read before the failing key keep their new values.
      {R"({"type":"HostSystem","name":"h1"})", false, "HostSystem", "h1"},
      {R"({"type":"HostSystem","name":"h1","url":7})", false, "HostSystem", "h1"},
      {R"({"name":"n","url":"u"})", false, "", ""},
      {R"({"type":null,"name":"n","url":"u"})", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testbed::Log_Capture log;
    Backup_Source_Entry e;
    // operator<< answers whether every required key was read, and extra keys such as extra are
    // ignored.
    EXPECT_EQ(e << object(c.text), c.ok);
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.name, c.name);
    // The error line appears exactly when reading fails.
    EXPECT_EQ(log.contains(LM_ERROR, "Failed to parse backup source entry : "), !c.ok);
  }
}

// Among the adapters there is a number, and among the volumes a string; both are dropped. Two
// adapters share original_name eth0, and disk-b has only its name, so defaults and lookups can all
// be checked on one entry.
const char* const full_restore_entry = R"({
  "options": {
    "location_urn": "urn:sites:1:clusters:7",
    "restore_timepoint": "2024-05-01T10:00:00",
    "restore_vm_name": "restored",
    "restore_vm_uri": "",
    "network_adapters": [
      3,
      {"name": "eth0-new", "original_name": "eth0"},
      {"name": "eth1-new", "original_name": "eth1", "port_group_urn": "urn:pg:2", "sequence_num": 2},
      {"name": "eth0-dup", "original_name": "eth0", "sequence_num": 5}
    ],
    "volumes": [
      {"name": "disk-a", "uuid": "vol-a", "datastore_urn": "urn:ds:1", "sequence_num": 1},
      "skipped",
      {"name": "disk-b"},
      {"name": "disk-c", "sequence_num": 3}
    ]
  },
  "source": {"vm_name": "vm1", "vm_uri": "/service/sites/1/vms/i-1", "vm_uuid": "uuid-1"}
})";

TEST(Restore_Source_Entry, LoadsAFullEntryWithDefaultsAndSkippedElements)
{
  Restore_Source_Entry e;
  ASSERT_TRUE(e << object(full_restore_entry));
  EXPECT_EQ(e.options.location_urn, "urn:sites:1:clusters:7");
  EXPECT_EQ(e.options.restore_timepoint, "2024-05-01T10:00:00");
  EXPECT_EQ(e.options.restore_vm_name, "restored");
  EXPECT_EQ(e.options.restore_vm_uri, "");
  EXPECT_EQ(e.source.vm_name, "vm1");
  EXPECT_EQ(e.source.vm_uri, "/service/sites/1/vms/i-1");
  EXPECT_EQ(e.source.vm_uuid, "uuid-1");
  // catalog_pool_uuid is optional and stays empty when source has none.
  EXPECT_EQ(e.source.catalog_pool_uuid, "");

  ASSERT_EQ(e.options.network_adapters.size(), 3u);  // the number is skipped
  // Adapters and volumes without port_group_urn, datastore_urn, uuid or sequence_num get empty
  // strings and -1. volumes[1] is disk-b because the string element was dropped.
  const auto& nic = e.options.network_adapters[0];
  EXPECT_EQ(nic.name, "eth0-new");
  EXPECT_EQ(nic.port_group_urn, "");
  EXPECT_EQ(nic.sequence_num, -1);
  ASSERT_EQ(e.options.volumes.size(), 3u);
  EXPECT_EQ(e.options.volumes[1].datastore_urn, "");
  EXPECT_EQ(e.options.volumes[1].uuid, "");
  EXPECT_EQ(e.options.volumes[1].sequence_num, -1);
}

TEST(Restore_Source_Entry, LookupsTakeTheFirstExactMatch)
{
  Restore_Source_Entry e;
  ASSERT_TRUE(e << object(full_restore_entry));
  const Restore_Source_Entry::Options& o = e.options;
  // The text lookup matches original_name exactly and with case, and returns the adapter with its
  // new name; of the two eth0 entries, the earlier one wins.
  ASSERT_NE(o.get_network_adapter("eth0"), nullptr);
  EXPECT_EQ(o.get_network_adapter("eth0")->name, "eth0-new");
  EXPECT_EQ(o.get_network_adapter("ETH0"), nullptr);
  EXPECT_EQ(o.get_network_adapter("eth"), nullptr);
  // The number lookup matches sequence_num: 5 finds eth0-dup, and -1 finds eth0-new, the first
  // adapter left at the default -1.
  ASSERT_NE(o.get_network_adapter(5), nullptr);
  EXPECT_EQ(o.get_network_adapter(5)->name, "eth0-dup");
  EXPECT_EQ(o.get_network_adapter(-1)->name, "eth0-new");
  EXPECT_EQ(o.get_network_adapter(9), nullptr);
  ASSERT_NE(o.get_volume(std::string("vol-a")), nullptr);
  EXPECT_EQ(o.get_volume(std::string("vol-a"))->name, "disk-a");
  // An empty uuid finds the first volume that came without one.
  EXPECT_EQ(o.get_volume(std::string())->name, "disk-b");
  // get_volume with a number matches sequence_num the same way, and no volume has 7.
  EXPECT_EQ(o.get_volume(3)->name, "disk-c");
  EXPECT_EQ(o.get_volume(7), nullptr);
}

TEST(Restore_Source_Entry, MissingOrMistypedRequiredKeysFailTheWholeEntry)
{
  const std::string source = R"("source":{"vm_name":"v","vm_uri":"/u","vm_uuid":"id"})";
  const std::string opts_head =
      R"("location_urn":"urn:sites:1","restore_timepoint":"t","restore_vm_name":"n")";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Options require location_urn, restore_timepoint, restore_vm_name and restore_vm_uri as
  // strings, with restore_vm_uri required even when empty. Source requires vm_name, vm_uri and
  // vm_uuid.
  const Case cases[] = {
      {"minimal", "{\"options\":{" + opts_head + ",\"restore_vm_uri\":\"\"}," + source + "}", true},
      {"no restore_vm_uri", "{\"options\":{" + opts_head + "}," + source + "}", false},
      {"restore_vm_uri not a string",
       "{\"options\":{" + opts_head + ",\"restore_vm_uri\":1}," + source + "}", false},
      {"no options", "{" + source + "}", false},
      {"options not an object", "{\"options\":[]," + source + "}", false},
      {"no source", "{\"options\":{" + opts_head + ",\"restore_vm_uri\":\"\"}}", false},
      {"source lacks vm_uuid",
       "{\"options\":{" + opts_head +
           R"(,"restore_vm_uri":""},"source":{"vm_name":"v","vm_uri":"/u"}})",
       false},
      {"volume without name",
       "{\"options\":{" + opts_head +
           R"(,"restore_vm_uri":"","volumes":[{"uuid":"u","datastore_urn":"d","sequence_num":1}]},)" +
           source + "}",
       false},
      {"adapter whose name is a number",
       "{\"options\":{" + opts_head + R"(,"restore_vm_uri":"","network_adapters":[{"name":1}]},)" +
           source + "}",
       false},
      {"optional arrays of another kind are ignored",
       "{\"options\":{" + opts_head +
           R"(,"restore_vm_uri":"","network_adapters":{},"volumes":"x"},)" + source + "}",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testbed::Log_Capture log;
    Restore_Source_Entry e;
    // A non-object element of an array is skipped. An object element whose name is missing or not
    // a string fails the whole entry, as does any missing required key.
    EXPECT_EQ(e << object(c.text), c.ok);
    EXPECT_EQ(log.contains(LM_ERROR, "Failed to parse restore source entry : "), !c.ok);
  }
}

TEST(Restore_Source_Entry, CatalogPoolIsReadWhenGiven)
{
  Restore_Source_Entry e;
  ASSERT_TRUE(e << object(R"({"options":{"location_urn":"l","restore_timepoint":"t",)"
                          R"("restore_vm_name":"n","restore_vm_uri":"/service/sites/1/vms/i-9"},)"
                          R"("source":{"vm_name":"v","vm_uri":"/u","vm_uuid":"id",)"
                          R"("catalog_pool_uuid":"pool-7"}})"));
  // catalog_pool_uuid is read from source, and a non-empty restore_vm_uri is kept as given.
  EXPECT_EQ(e.source.catalog_pool_uuid, "pool-7");
  EXPECT_EQ(e.options.restore_vm_uri, "/service/sites/1/vms/i-9");
}

} // namespace
