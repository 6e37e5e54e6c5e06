/*
 * Checks that the backup and restore parameter sets of a FusionCompute VM job load from the
 * executor's JSON with `<<`, write it back with `>>`, and refuse bad input. Most tests start from
 * a fixture object, change one key, load it, and then check members, the dump or the error lines a
 * Log_Capture collected during the load. The dump_of helpers run each dump through plain so it can
 * be compared with objects from parse. client_io_opts is left out of most comparisons and checked
 * through single io_opts_ members instead. The tests also pin how far a load gets when a nested
 * record fails, and that secrets stay out of log dumps.
 */
#include "backup/fusioncompute/agent/common/log_mask.h"
#include "backup/fusioncompute/agent/common/vm_backup_param.h"
#include "backup/fusioncompute/agent/common/vm_restore_param.h"
#include "platform/json/json_dump.h"
#include "testbed/fixtures/log_capture.h"
#include "tests/model/fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace fc = fusioncompute;
using model_test::fixture_object;
using model_test::parse;
using model_test::plain;

namespace {

// Writes a backup set into a fresh object and returns it after plain, the form every comparison in
// this file uses.
json_spirit::Object dump_of(const fc::VM_Backup_Param& p)
{
  json_spirit::Object o;
  p >> o;
  return plain(json_spirit::Value(o)).get_obj();
}

// Restore counterpart of the helper above; overload resolution picks it by the parameter type.
json_spirit::Object dump_of(const fc::VM_Restore_Param& p)
{
  json_spirit::Object o;
  p >> o;
  return plain(json_spirit::Value(o)).get_obj();
}

// Two objects equal apart from the named member.
void expect_equal_except(json_spirit::Object a, json_spirit::Object b, const char* except)
{
  // Both objects are taken by value, so erasing the key here leaves the caller's objects as they
  // were.
  a.erase(except);
  b.erase(except);
  // On failure both sides are printed as JSON text, so the differing key can be found in the
  // output.
  EXPECT_EQ(json_spirit::Value(a), json_spirit::Value(b))
      << json_spirit::write(a) << "\n!=\n" << json_spirit::write(b);
}

TEST(VM_Param, defaults_of_a_fresh_backup_set)
{
  // The set is dumped with no load at all, so this pins the constructor's defaults as they reach
  // the wire, e.g. a disk shard of 2147483648 bytes (2 GiB) and a read buffer of 2097152 bytes (2
  // MiB).
  const json_spirit::Object d = dump_of(fc::VM_Backup_Param());
  const json_spirit::Object expected = parse(R"({
    "def_id": "", "host_id": "", "activity_id": "", "resource_uuid": "", "target_device_id": "",
    "access_key": "", "backupd_host": "", "backupd_port": 0, "backupd_ssl": false,
    "max_seconds_retry": 3, "owner_host": "", "trans_mode_": "",
    "retry": {"slot_time": 60, "max_retries": 3, "max_internal": 3, "max_waiting_timeout": 600},
    "sock_timeout": {"connect_timeout": 10, "send_timeout": 10, "recv_timeout": 10},
    "resource": {"update_interval": 60, "delay": 600},
    "parallelism": {"disks_per_vm": 2, "workers_per_disk": 2, "vms_per_host": 2, "disk_shard_size": 2147483648},
    "vrm_info": {"host": "", "port": 7443, "ssl": true, "username": "", "password": "", "transport_host": ""},
    "backup_type": 0, "pool_url": "", "skip_indep_disk": false, "read_buffer_size": 2097152,
    "vm_uri": "", "vm_name": "", "storage_reserved_bytes": 0, "storage_reserved_percent": 0,
    "fusionstorage_backup_method": "auto", "valid_data_backup": true,
    "catalog": {"name": "", "host_uuid": "", "agent": "", "instance_version": "", "pool_uuid": ""}
  })").get_obj();
  // client_io_opts is checked only for being an object, not key by key.
  expect_equal_except(expected, d, "client_io_opts");
  EXPECT_EQ(json_spirit::obj_type, d.at("client_io_opts").type());
}

TEST(VM_Param, defaults_of_a_fresh_restore_set)
{
  const fc::VM_Restore_Param p;
  // snapshot_before_overwrite_ starts true but is never written to the dump (see the count check
  // below), so it can be read only from the member.
  EXPECT_TRUE(p.snapshot_before_overwrite_);
  EXPECT_FALSE(p.restore_target_vm_.original_restore);
  const json_spirit::Object d = dump_of(p);
  EXPECT_EQ(json_spirit::Value(false), d.at("start_vm"));
  EXPECT_EQ(json_spirit::Value(false), d.at("reserve_mac"));
  // restore_target_vm dumps four keys, and its original_restore matches the false member read
  // above.
  EXPECT_EQ(parse(R"({"original_restore": false, "vm_name": "", "vm_uri": "", "location_urn": ""})"),
            d.at("restore_target_vm"));
  EXPECT_EQ(parse(R"({"vm_uuid": "", "vm_name": ""})"), d.at("backup_set_source_vm"));
  EXPECT_EQ(0u, d.count("snapshot_before_overwrite"));
}

// The sets as the executor writes them, from the key tables: every field lands in its member,
// and dumping the loaded set gives the same keys and values back.
TEST(VM_Param, backup_set_loads_every_key_and_dumps_it_back)
{
  // The fixture values differ from the defaults pinned in the first test, so each check below
  // shows that the key was read rather than left at its default.
  const json_spirit::Object golden = fixture_object("vm_backup_param.json");
  fc::VM_Backup_Param p;
  // ASSERT ends the test on a failed load; the member checks would otherwise only compare
  // defaults.
  ASSERT_TRUE(p << golden);
  EXPECT_EQ("def-17", p.def_id_);
  EXPECT_EQ("8b3c5d0a-host", p.host_id_);
  EXPECT_EQ("6f1d2c3b-4a59-4e8f-9d0c-1b2a3f4e5d6c", p.activity_id_);
  EXPECT_EQ("res-fc-0001", p.resource_uuid_);
  EXPECT_EQ("dev-0042", p.target_device_id_);
  EXPECT_EQ("AK-0123456789abcdef", p.access_key_);
  EXPECT_EQ("backupd.example.test", p.backupd_host_);
  EXPECT_EQ(9443, p.backupd_port_);
  EXPECT_TRUE(p.backupd_ssl_);
  EXPECT_EQ(1800u, p.max_seconds_retry_);
  EXPECT_EQ("vrm.example.test", p.owner_host_);
  EXPECT_EQ("lanssl", p.trans_mode_);
  EXPECT_EQ(30u, p.retry_.slot_time);
  EXPECT_EQ(5u, p.retry_.max_retries);
  EXPECT_EQ(4u, p.retry_.max_internal);
  EXPECT_EQ(1200u, p.retry_.max_waiting_timeout);
  EXPECT_EQ(11, p.sock_timeout_.connect_timeout);
  EXPECT_EQ(12, p.sock_timeout_.send_timeout);
  EXPECT_EQ(13, p.sock_timeout_.recv_timeout);
  EXPECT_EQ(90, p.resource_.update_interval);
  EXPECT_EQ(900, p.resource_.delay);
  EXPECT_EQ(3, p.parallelism_.disks_per_vm);
  EXPECT_EQ(4, p.parallelism_.workers_per_disk);
  EXPECT_EQ(5, p.parallelism_.vms_per_host);
  EXPECT_EQ(4294967296u, p.parallelism_.disk_shard_size);
  EXPECT_EQ("vrm.example.test", p.vrm_info_.host);
  EXPECT_EQ(8443, p.vrm_info_.port);
  EXPECT_FALSE(p.vrm_info_.ssl);
  EXPECT_EQ("backup-admin", p.vrm_info_.username);
  EXPECT_EQ("q8ZmT0pX9w==", p.vrm_info_.password);
  EXPECT_EQ("10.0.0.5", p.vrm_info_.transport_host);
  EXPECT_EQ(JOB_DEFINITION_SUBTYPE_INCREMENTAL, p.backup_type_);
  EXPECT_EQ("/pools/9d5e0000/8b3c5d0a-host", p.pool_url_);
  EXPECT_TRUE(p.skip_indep_disk_);
  EXPECT_EQ(4194304, p.read_buffer_size_);
  // The VM's uri and name are read through accessors, while the dump writes them under vm_uri and
  // vm_name.
  EXPECT_EQ("/service/sites/4F1E2D3C/vms/i-00000012", p.uri());
  EXPECT_EQ("db01", p.name());
  EXPECT_EQ(10737418240u, p.storage_reserved_bytes_);  // 10 GiB, not wrapped to 2 GiB
  EXPECT_EQ(10, p.storage_reserved_percent_);
  EXPECT_EQ("valid_data", p.fusionstorage_backup_method_);
  EXPECT_FALSE(p.valid_data_backup_);
  EXPECT_EQ("nightly-db", p.catalog_.name);
  EXPECT_EQ("8b3c5d0a-host", p.catalog_.host_uuid);
  EXPECT_EQ("agent-01", p.catalog_.agent);
  EXPECT_EQ("8.1", p.catalog_.instance_version);
  EXPECT_EQ("9d5e0000-aaaa-4bbb-8ccc-000000000001", p.catalog_.pool_uuid);

  // The dump must give back the fixture key for key apart from client_io_opts, so no key may be
  // dropped, renamed or added between load and dump.
  expect_equal_except(golden, dump_of(p), "client_io_opts");
}

TEST(VM_Param, restore_set_loads_every_key_and_dumps_it_back)
{
  const json_spirit::Object golden = fixture_object("vm_restore_param.json");
  fc::VM_Restore_Param p;
  ASSERT_TRUE(p << golden);
  EXPECT_TRUE(p.start_vm_);
  EXPECT_EQ("2026-01-02 03:04:05", p.timepoint_);
  EXPECT_EQ("9d5e0000-aaaa-4bbb-8ccc-000000000001", p.pool_uuid_);
  EXPECT_EQ("c0ffee00-0000-4000-8000-000000000002", p.bset_uuid_);
  EXPECT_TRUE(p.reserve_mac_);
  EXPECT_EQ("/service/sites/4F1E2D3C/vms/i-00000012/snapshots/95", p.rollback_snap_uri_);
  EXPECT_EQ("5a1c0f0e-3c52-4d1b-9e0a-7b2f4c6d8e01", p.backup_set_source_vm_.vm_uuid);
  EXPECT_EQ("db01", p.backup_set_source_vm_.vm_name);
  EXPECT_TRUE(p.restore_target_vm_.original_restore);
  EXPECT_EQ("db01", p.name());
  EXPECT_EQ("/service/sites/4F1E2D3C/vms/i-00000012", p.uri());
  EXPECT_EQ("urn:sites:4F1E2D3C:clusters:117", p.restore_target_vm_.location_urn);
  EXPECT_TRUE(p.snapshot_before_overwrite_);
  // The account without "port", "ssl" and "transport_host" takes their defaults.
  EXPECT_EQ(7443, p.vrm_info_.port);
  EXPECT_TRUE(p.vrm_info_.ssl);
  EXPECT_EQ("", p.vrm_info_.transport_host);

  // vrm_info is checked on its own because the fixture's account lacks port, ssl and
  // transport_host, while the dump writes all six keys with their defaults; it is then erased from
  // both sides so the rest can be compared with the fixture.
  json_spirit::Object d = dump_of(p);
  EXPECT_EQ(parse(R"({"host": "vrm.example.test", "port": 7443, "ssl": true,
                      "username": "backup-admin", "password": "q8ZmT0pX9w==", "transport_host": ""})"),
            d.at("vrm_info"));
  d.erase("vrm_info");
  json_spirit::Object g = golden;
  g.erase("vrm_info");
  expect_equal_except(g, d, "client_io_opts");
}

TEST(VM_Param, restore_set_without_optional_keys)
{
  json_spirit::Object o = fixture_object("vm_restore_param.json");
  // pool_uuid and bset_uuid are optional: without them the load still succeeds and both members
  // stay empty.
  o.erase("pool_uuid");
  o.erase("bset_uuid");
  fc::VM_Restore_Param p;
  ASSERT_TRUE(p << o);
  EXPECT_EQ("", p.pool_uuid_);
  EXPECT_EQ("", p.bset_uuid_);
}

TEST(VM_Param, sets_survive_dump_and_load)
{
  fc::VM_Backup_Param b;
  ASSERT_TRUE(b << fixture_object("vm_backup_param.json"));
  // The io_opts_ fields are set after the load, so they reach the wire only inside client_io_opts;
  // finding them again in b2 shows that object is loaded and not just written.
  b.io_opts_.compression_method = COMPR_ZSTD;
  b.io_opts_.access_key = "io-access";
  b.io_opts_.max_seconds_retry = 77;
  // 5ull << 40 is 5497558138880 bytes (5 TiB), well past 32 bits, so the round trip would show any
  // truncation of the byte count.
  b.storage_reserved_bytes_ = 5ull << 40;
  json_spirit::Object wire;
  b >> wire;
  fc::VM_Backup_Param b2;
  // The raw wire object is put through plain before loading, the same step dump_of applies.
  ASSERT_TRUE(b2 << plain(json_spirit::Value(wire)).get_obj());
  EXPECT_EQ(json_spirit::Value(dump_of(b)), json_spirit::Value(dump_of(b2)));
  EXPECT_EQ(COMPR_ZSTD, b2.io_opts_.compression_method);
  EXPECT_EQ("io-access", b2.io_opts_.access_key);
  EXPECT_EQ(5ull << 40, b2.storage_reserved_bytes_);

  fc::VM_Restore_Param r;
  ASSERT_TRUE(r << fixture_object("vm_restore_param.json"));
  r.snapshot_before_overwrite_ = false;  // stays with the executor
  r.bset_uuid_ = "set-9";
  fc::VM_Restore_Param r2;
  ASSERT_TRUE(r2 << dump_of(r));
  EXPECT_EQ(json_spirit::Value(dump_of(r)), json_spirit::Value(dump_of(r2)));
  // snapshot_before_overwrite is not dumped, so r2 keeps its default of true even though r held
  // false.
  EXPECT_TRUE(r2.snapshot_before_overwrite_);
  EXPECT_EQ("set-9", r2.bset_uuid_);
}

TEST(VM_Param, load_failures_log_the_failing_records_message_once)
{
  // Each case changes one key of a fixture and names the message the failing record must log;
  // restore selects the restore fixture and set.
  struct Case {
    const char* what;
    bool restore;
    std::function<void(json_spirit::Object&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {"trans_mode for trans_mode_", false,
       [](json_spirit::Object& o) { o["trans_mode"] = o["trans_mode_"]; o.erase("trans_mode_"); },
       "Failed to load base parameters: key \"trans_mode_\" not found\n"},
      {"retry lacks max_internal", false,
       [](json_spirit::Object& o) { o["retry"].get_obj().erase("max_internal"); },
       "Failed to load retry parameters: key \"max_internal\" not found\n"},
      {"sock_timeout lacks recv_timeout", false,
       [](json_spirit::Object& o) { o["sock_timeout"].get_obj().erase("recv_timeout"); },
       "Failed to load parameters of sock: key \"recv_timeout\" not found\n"},
      {"resource lacks delay", false,
       [](json_spirit::Object& o) { o["resource"].get_obj().erase("delay"); },
       "Failed to load resource parameters: key \"delay\" not found\n"},
      {"parallelism lacks vms_per_host", false,
       [](json_spirit::Object& o) { o["parallelism"].get_obj().erase("vms_per_host"); },
       "Failed to load parameters: key \"vms_per_host\" not found\n"},
      {"vrm_info lacks username", false,
       [](json_spirit::Object& o) { o["vrm_info"].get_obj().erase("username"); },
       "Failed to reset information of VRM: key \"username\" not found\n"},
      {"client_io_opts rejected", false,
       [](json_spirit::Object& o) { o["client_io_opts"].get_obj()["compression_method"] = 99; },
       "Failed to parse options of io.\n"},
      {"backup_type as a string", false,
       [](json_spirit::Object& o) { o["backup_type"] = "2"; },
       "Failed to load parameters of backup: key \"backup_type\""},
      {"backup_type names no backup kind", false,
       [](json_spirit::Object& o) { o["backup_type"] = 4; },
       "Failed to load parameters of backup: key \"backup_type\""},
      {"backup_type negative", false,
       [](json_spirit::Object& o) { o["backup_type"] = -1; },
       "Failed to load parameters of backup: key \"backup_type\""},
      {"catalog lacks agent", false,
       [](json_spirit::Object& o) { o["catalog"].get_obj().erase("agent"); },
       "Invalid FusionCompute VM catalog: key \"agent\" not found.\n"},
      {"restore lacks rollback_snap_uri", true,
       [](json_spirit::Object& o) { o.erase("rollback_snap_uri"); },
       "Failed to load parameters of restore : key \"rollback_snap_uri\" not found\n"},
      {"source vm lacks vm_name", true,
       [](json_spirit::Object& o) { o["backup_set_source_vm"].get_obj().erase("vm_name"); },
       "Failed to load parameters of restore source vm: key \"vm_name\" not found\n"},
      {"target vm lacks original_restore", true,
       [](json_spirit::Object& o) { o["restore_target_vm"].get_obj().erase("original_restore"); },
       "Failed to load parameters of restore target vm: key \"original_restore\" not found\n"},
  };
  for (const Case& c : cases) {
    json_spirit::Object o =
        fixture_object(c.restore ? "vm_restore_param.json" : "vm_backup_param.json");
    c.edit(o);
    // A capture is made per case, so lines() holds only this load's output; a count of one shows
    // that the failing record logs once and no outer record adds a line of its own.
    testbed::Log_Capture log;
    // A temporary set is loaded and dropped, since only the result and the log are checked.
    const bool ok = c.restore ? (fc::VM_Restore_Param() << o) : (fc::VM_Backup_Param() << o);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_TRUE(log.contains(LM_ERROR, c.message)) << c.what;
    EXPECT_EQ(1u, log.lines().size()) << c.what;
  }
}

TEST(VM_Param, a_failing_nested_record_stops_the_later_ones)
{
  json_spirit::Object o = fixture_object("vm_backup_param.json");
  // retry fails while client_io_opts carries a changed max_seconds_retry; the records checked
  // below all keep their defaults, so the load stops at retry and reads none of them.
  o["retry"].get_obj().erase("max_internal");
  o["client_io_opts"].get_obj()["max_seconds_retry"] = 77;
  fc::VM_Backup_Param p;
  testbed::Log_Capture log;
  EXPECT_FALSE(p << o);
  EXPECT_EQ(10, p.sock_timeout_.connect_timeout);
  EXPECT_EQ(60, p.resource_.update_interval);
  EXPECT_EQ(2, p.parallelism_.disks_per_vm);
  EXPECT_EQ("", p.vrm_info_.host);
  // The expected value comes from a fresh Client_IO_Base::Options, so a load of client_io_opts
  // would have put 77 here instead.
  EXPECT_EQ(Client_IO_Base::Options().max_seconds_retry, p.io_opts_.max_seconds_retry);

  o = fixture_object("vm_restore_param.json");
  o["backup_set_source_vm"].get_obj().erase("vm_name");
  fc::VM_Restore_Param r;
  EXPECT_FALSE(r << o);
  // The source VM record fails, and the target VM's vm_uri stays empty, so the target is never
  // read.
  EXPECT_EQ("", r.restore_target_vm_.vm_uri);
}

// Byte counts and ports never wrap: a value that does not fit its field is refused.
TEST(VM_Param, numbers_that_do_not_fit_are_refused)
{
  struct Case {
    bool restore;
    const char* object;  // nullptr: top level
    const char* key;
    json_spirit::Value value;
    const char* message;
  };
  // Values past 32 bits are chosen so that wrapping would yield plausible numbers: 4294967297
  // wraps to 1, 4294967306 to 10, 4294967356 to 60, and 73979 past 65536 wraps to 8443; a load
  // that wrapped would pass unnoticed. Negatives test the unsigned fields, and a restore port of 0
  // is refused as well.
  const Case cases[] = {
      {false, nullptr, "backupd_port", json_spirit::Value(65536), "Failed to load base parameters: key \"backupd_port\" is out of range\n"},
      {false, nullptr, "backupd_port", json_spirit::Value(-1), "Failed to load base parameters: key \"backupd_port\" is out of range\n"},
      {false, nullptr, "max_seconds_retry", json_spirit::Value(-3), "Failed to load base parameters: key \"max_seconds_retry\" is out of range\n"},
      {false, nullptr, "storage_reserved_bytes", json_spirit::Value(-1), "Failed to load parameters of backup: key \"storage_reserved_bytes\" is out of range\n"},
      {false, nullptr, "read_buffer_size", json_spirit::Value(4294967297LL), "Failed to load parameters of backup: key \"read_buffer_size\" is out of range\n"},
      {false, nullptr, "read_buffer_size", json_spirit::Value(-1), "Failed to load parameters of backup: key \"read_buffer_size\" is out of range\n"},
      {false, nullptr, "storage_reserved_percent", json_spirit::Value(4294967306LL), "Failed to load parameters of backup: key \"storage_reserved_percent\" is out of range\n"},
      {false, "parallelism", "disk_shard_size", json_spirit::Value(-2147483648LL), "Failed to load parameters: key \"disk_shard_size\" is out of range\n"},
      {false, "retry", "slot_time", json_spirit::Value(4294967356LL), "Failed to load retry parameters: key \"slot_time\" is out of range\n"},
      {false, "vrm_info", "port", json_spirit::Value(73979), "Failed to reset information of VRM: key \"port\" is out of range\n"},
      {true, "vrm_info", "port", json_spirit::Value(0), "Failed to reset information of VRM: key \"port\" is out of range\n"},
  };
  for (const Case& c : cases) {
    json_spirit::Object o =
        fixture_object(c.restore ? "vm_restore_param.json" : "vm_backup_param.json");
    // target refers into o, so writing through it changes the record loaded below.
    json_spirit::Object& target = c.object != nullptr ? o[c.object].get_obj() : o;
    target[c.key] = c.value;
    testbed::Log_Capture log;
    const bool ok = c.restore ? (fc::VM_Restore_Param() << o) : (fc::VM_Backup_Param() << o);
    EXPECT_FALSE(ok) << c.key;
    EXPECT_TRUE(log.contains(LM_ERROR, c.message)) << c.message;
  }
}

TEST(VM_Param, secrets_never_reach_a_log_dump)
{
  fc::VM_Backup_Param p;
  ASSERT_TRUE(p << fixture_object("vm_backup_param.json"));
  // The io secrets are set directly on the loaded set; key[0] with key_len 1 gives the io options
  // a one-byte key.
  p.io_opts_.secret_key = "io-secret-key";
  p.io_opts_.access_key = "io-access-key";
  p.io_opts_.key[0] = 0xab;
  p.io_opts_.key_len = 1;
  json_spirit::Object o;
  p >> o;
  // Both JSON_Dump and fc::dump_for_log must hide the access key, the VRM password and both io
  // keys, while the username still shows, which also proves the text is not simply empty.
  for (const std::string& text : {std::string(JSON_Dump(o).c_str()), fc::dump_for_log(o)}) {
    EXPECT_EQ(std::string::npos, text.find("AK-0123456789abcdef")) << text;
    EXPECT_EQ(std::string::npos, text.find("q8ZmT0pX9w==")) << text;
    EXPECT_EQ(std::string::npos, text.find("io-secret-key")) << text;
    EXPECT_EQ(std::string::npos, text.find("io-access-key")) << text;
    EXPECT_NE(std::string::npos, text.find("backup-admin")) << text;
  }
  // The wire form keeps them: the servant needs them.
  const std::string wire = json_spirit::write(o);
  // Unlike the log dumps, json_spirit::write emits the access key and the password.
  EXPECT_NE(std::string::npos, wire.find("AK-0123456789abcdef"));
  EXPECT_NE(std::string::npos, wire.find("q8ZmT0pX9w=="));
}

} // namespace
