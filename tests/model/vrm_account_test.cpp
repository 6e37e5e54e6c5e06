/*
 * Checks the VRM account record Vrm_Info, the storage row FusionCompute_Storage_Base, and
 * get_vrm_info, which asks the host for an instance's account through a global JSON-RPC call. The
 * tests load parsed JSON and compare members, dumps or captured error lines. The RPC tests install
 * a "fusioncompute.query" handler through Query_Handler, so get_vrm_info meets a chosen answer, a
 * failure, a throw or no handler at all.
 */
#include "backup/fusioncompute/agent/common/get_vrm_info.h"
#include "backup/fusioncompute/agent/common/vrm_info.h"
#include "backup/fusioncompute/fusioncompute_storage_base.h"
#include "platform/json/json_dump.h"
#include "platform/jsonrpc/global_json_rpc.h"
#include "testbed/fixtures/log_capture.h"
#include "tests/model/fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace fc = fusioncompute;
using model_test::parse;
using model_test::plain;

namespace {

TEST(Vrm_Info, missing_port_and_ssl_take_defaults_whatever_the_record_held)
{
  fc::Vrm_Info info;
  info.port = 8443;
  info.ssl = false;
  info.transport_host = "10.9.9.9";
  // load starts from defaults each time: the port, ssl and transport_host set beforehand become
  // 7443, true and empty.
  ASSERT_TRUE(info.load(parse(R"({"host":"vrm","username":"u","password":"p"})").get_obj()));
  EXPECT_EQ("vrm", info.host);
  EXPECT_EQ(7443, info.port);
  EXPECT_TRUE(info.ssl);
  EXPECT_EQ("u", info.username);
  EXPECT_EQ("p", info.password);
  // Nothing of the previous account survives.
  EXPECT_EQ("", info.transport_host);
}

TEST(Vrm_Info, failures)
{
  testbed::Log_Capture log;
  fc::Vrm_Info info;
  // A missing username fails the load, yet host, port and ssl were already taken from the record.
  EXPECT_FALSE(info.load(parse(R"({"host":"vrm","port":8443,"ssl":false,"password":"p"})").get_obj()));
  EXPECT_EQ("vrm", info.host);
  EXPECT_EQ(8443, info.port);
  EXPECT_FALSE(info.ssl);
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to reset information of VRM: key \"username\" not found\n"));

  // An optional key of another kind is passed over; one out of range is refused.
  ASSERT_TRUE(info.load(parse(R"({"host":"vrm","port":"8443","username":"u","password":"p"})").get_obj()));
  EXPECT_EQ(7443, info.port);
  log.clear();
  // 65536 is one past the largest port, so it is refused rather than passed over.
  EXPECT_FALSE(info.load(parse(R"({"host":"vrm","port":65536,"username":"u","password":"p"})").get_obj()));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to reset information of VRM: key \"port\" is out of range\n"));
}

TEST(Vrm_Info, dump_writes_all_six_keys)
{
  fc::Vrm_Info info;
  info.host = "vrm";
  info.username = "u";
  info.password = "secret";
  json_spirit::Object o;
  // dump writes every field, the password included; loading that dump gives a record equal by
  // operator==.
  info.dump(o);
  EXPECT_EQ(parse(R"({"host":"vrm","port":7443,"ssl":true,"username":"u","password":"secret","transport_host":""})"),
            plain(json_spirit::Value(o)));
  fc::Vrm_Info back;
  ASSERT_TRUE(back.load(o));
  EXPECT_EQ(info, back);
}

TEST(Storage_Base, loads_a_row)
{
  const json_spirit::Value row = parse(R"({
    "id": 12, "uuid": "row-1", "name": "fusionone-1", "username": "client.admin",
    "urn": "urn:sites:4F1E2D3C:datastores:32", "site_urn": "urn:sites:4F1E2D3C",
    "type": "FusionOneStorage", "host_uuid": "8b3c5d0a-host",
    "config_file_path": "/etc/ceph/ceph.conf", "extended_attrs": {"pool": "rbd"}})");
  fc::FusionCompute_Storage_Base s;
  ASSERT_TRUE(s.load(row));
  EXPECT_EQ(12u, s.id);
  EXPECT_EQ("client.admin", s.username);
  EXPECT_EQ("/etc/ceph/ceph.conf", s.config_file_path);
  EXPECT_EQ(row, json_spirit::Value(s.dump()));

  // id and uuid are optional and load as 0 and empty.
  json_spirit::Object no_ids = row.get_obj();
  no_ids.erase("id");
  no_ids.erase("uuid");
  fc::FusionCompute_Storage_Base t;
  ASSERT_TRUE(t.load(json_spirit::Value(no_ids)));
  EXPECT_EQ(0u, t.id);
  EXPECT_EQ("", t.uuid);
}

TEST(Storage_Base, failures)
{
  // A missing extended_attrs, an array in its place, a negative id and an array instead of an
  // object each fail with the same prefix.
  const char* const bad[] = {
      R"({"name":"n","username":"u","urn":"r","site_urn":"s","type":"t","host_uuid":"h","config_file_path":"c"})",
      R"({"name":"n","username":"u","urn":"r","site_urn":"s","type":"t","host_uuid":"h","config_file_path":"c","extended_attrs":[]})",
      R"({"id":-1,"name":"n","username":"u","urn":"r","site_urn":"s","type":"t","host_uuid":"h","config_file_path":"c","extended_attrs":{}})",
      R"([{"name":"n"}])",
  };
  for (const char* json : bad) {
    testbed::Log_Capture log;
    EXPECT_FALSE(fc::FusionCompute_Storage_Base().load(parse(json))) << json;
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load FusionCompute_Storage_Base from JSON: ")) << json;
  }
}

// Registers a "fusioncompute.query" handler for one test.
class Query_Handler {
public:
  // The handler lives only as long as this object, so each test's handler is removed before the
  // next test runs.
  explicit Query_Handler(Global_JSON_RPC_Handler h)
  {
    register_global_json_rpc("fusioncompute.query", std::move(h));
  }
  ~Query_Handler() { unregister_global_json_rpc("fusioncompute.query"); }
};

TEST(Get_Vrm_Info, asks_the_host_for_the_instances_account)
{
  std::string asked;
  Query_Handler h([&](const json_spirit::Value& params, json_spirit::Value& result) {
    asked = json_spirit::write(params);
    result = parse(R"({"host":"vrm.example.test","port":7443,"ssl":true,"username":"u","password":"enc","transport_host":"10.0.0.5"})");
    return true;
  });
  fc::Vrm_Info info;
  ASSERT_TRUE(fc::get_vrm_info("inst-1", info));
  // get_vrm_info sends only the instance id, under the key uuid.
  EXPECT_EQ(R"({"uuid":"inst-1"})", asked);
  EXPECT_EQ("vrm.example.test", info.host);
  EXPECT_EQ("10.0.0.5", info.transport_host);
}

TEST(Get_Vrm_Info, a_failed_call_or_a_non_object_answer_fails_and_leaves_the_account)
{
  // A false return, an array, a string, a null and a throw each fail, and the account keeps host
  // "kept", so nothing is loaded from these answers.
  const std::function<bool(json_spirit::Value&)> answers[] = {
      [](json_spirit::Value&) { return false; },
      [](json_spirit::Value& r) { r = parse(R"(["vrm"])"); return true; },
      [](json_spirit::Value& r) { r = json_spirit::Value("vrm"); return true; },
      [](json_spirit::Value& r) { r = json_spirit::Value(); return true; },
      [](json_spirit::Value&) -> bool { throw std::runtime_error("host down"); },
  };
  for (const auto& answer : answers) {
    // The handler captures answer by reference; it is used only within this loop pass.
    Query_Handler h([&](const json_spirit::Value&, json_spirit::Value& r) { return answer(r); });
    fc::Vrm_Info info;
    info.host = "kept";
    testbed::Log_Capture log;
    EXPECT_FALSE(fc::get_vrm_info("inst-1", info));
    EXPECT_EQ("kept", info.host);
  }
  // No handler at all.
  fc::Vrm_Info info;
  testbed::Log_Capture log;
  // With no handler registered, the call fails.
  EXPECT_FALSE(fc::get_vrm_info("inst-1", info));
}

TEST(Global_JSON_RPC, an_answer_of_another_kind_than_asked_fails_the_call)
{
  Query_Handler h([](const json_spirit::Value&, json_spirit::Value& r) {
    r = json_spirit::Value("text");
    return true;
  });
  testbed::Log_Capture log;
  json_spirit::Value result(7);
  // When obj_type is asked for, a string answer fails and result keeps its earlier 7; with
  // str_type the same answer passes.
  EXPECT_FALSE(global_json_rpc("fusioncompute.query", json_spirit::Value(), -1, result,
                               json_spirit::obj_type, -1));
  EXPECT_EQ(json_spirit::Value(7), result);
  EXPECT_TRUE(global_json_rpc("fusioncompute.query", json_spirit::Value(), -1, result,
                              json_spirit::str_type, -1));
  EXPECT_EQ(json_spirit::Value("text"), result);
}

TEST(Get_Vrm_Info, an_answer_that_does_not_load_fails)
{
  Query_Handler h([](const json_spirit::Value&, json_spirit::Value& r) {
    // The answer is an object but lacks username, so Vrm_Info's load fails and logs its own
    // message.
    r = parse(R"({"host":"vrm"})");
    return true;
  });
  fc::Vrm_Info info;
  testbed::Log_Capture log;
  EXPECT_FALSE(fc::get_vrm_info("inst-1", info));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to reset information of VRM: key \"username\" not found\n"));
}

} // namespace
