// What the executors read back from servants and the catalog: a servant's JSON-RPC response,
// the alerts a result carries, and the backup set a restore entry reads.
#include "backup/fusioncompute/agent/job/restore_catalog.h"
#include "backup/fusioncompute/agent/job/servant_result.h"
#include "platform/catalog/catalog_operator.h"
#include "platform/job/send_alert_from_result.h"
#include "platform/json/json_parser.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/fixtures/scratch_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace fc = fusioncompute;

// A parse failure is reported through EXPECT with the parser's message and the text, but the value
// is still returned, so one bad case does not stop the others.
json_spirit::Value parse(const std::string& text)
{
  json_spirit::Value v;
  std::string error;
  EXPECT_TRUE(json_spirit::read(text, v, &error)) << error << ": " << text;
  return v;
}

// Builds a response of the given type with id 7. A non-empty result text is parsed into the
// result; the error, request and none cases pass an empty text and keep the default result.
JSON_RPC_Object_var response(JSON_RPC_Object::Type type, const std::string& result)
{
  JSON_RPC_Object o;
  o.type = type;
  o.id = json_spirit::Value(7);
  if (!result.empty())
    o.result = parse(result);
  // The error number and message are set whatever the type; only the error case's expected message
  // quotes them, as errnum=-32603 and the text.
  o.errnum = -32603;
  o.errmsg = "disk d0 failed";
  return make_json_rpc_object(std::move(o));
}

TEST(Servant_Result, responses)
{
  struct Case {
    const char* name;
    JSON_RPC_Object::Type type;
    const char* result;
    bool ok;
    const char* message;
  } cases[] = {
      {"success", JSON_RPC_Object::TYPE_RESPONSE,
       R"({"code": 0, "storaged_size": 10, "source_size": 20, "set_size": 15, "vm_uuid": "u-1"})",
       true, nullptr},
      {"failed", JSON_RPC_Object::TYPE_RESPONSE, R"({"code": 1})", true, nullptr},
      {"retry", JSON_RPC_Object::TYPE_RESPONSE, R"({"code": 2})", true, nullptr},
      // Left to the reader of the fields.
      {"no code", JSON_RPC_Object::TYPE_RESPONSE, R"({"vm_uuid": "u-1"})", true, nullptr},
      {"code as text", JSON_RPC_Object::TYPE_RESPONSE, R"({"code": "0"})", true, nullptr},
      // Codes no task result has count as failed.
      {"code 3", JSON_RPC_Object::TYPE_RESPONSE, R"({"code": 3})", false,
       "Unknown code 3 in the result of FusionCompute servant."},
      {"code -1", JSON_RPC_Object::TYPE_RESPONSE, R"({"code": -1})", false,
       "Unknown code -1 in the result of FusionCompute servant."},
      {"huge code", JSON_RPC_Object::TYPE_RESPONSE, R"({"code": 18446744073709551615})", false,
       "Unknown code 18446744073709551615"},
      {"array", JSON_RPC_Object::TYPE_RESPONSE, "[1]", false, "r.result is not object!"},
      {"null", JSON_RPC_Object::TYPE_RESPONSE, "null", false, "r.result is not object!"},
      {"error", JSON_RPC_Object::TYPE_RESPONSE_ERROR, "", false,
       "Failed to exec in FusionCompute servant, errnum=-32603, disk d0 failed"},
      {"request", JSON_RPC_Object::TYPE_REQUEST, "", false,
       "Unknown response type '2' for FusionCompute JSON-RPC in servant."},
      {"none", JSON_RPC_Object::TYPE_NONE, "", false,
       "Unknown response type '0' for FusionCompute JSON-RPC in servant."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JSON_RPC_Object_var resp = response(c.type, c.result);
    json_spirit::Object result;
    // Each case gets its own Log_Capture, made after the response, so any message found comes from
    // that case's call alone.
    testbed::Log_Capture log;
    // The call answers true when the response's result is an object whose code is 0, 1 or 2 or is
    // not a number at all. Any other code, a non-object result or another response type answers
    // false.
    EXPECT_EQ(fc::get_servant_result(resp, result), c.ok);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
    if (c.ok) {
      EXPECT_EQ(json_spirit::Value(result), parse(c.result));
      // Exchanged: the response keeps an empty object.
      EXPECT_TRUE(resp->result.get_obj().empty());
    } else {
      // A refused response leaves the output object empty.
      EXPECT_TRUE(result.empty());
    }
  }
  testbed::Log_Capture log;
  json_spirit::Object result;
  // A null response handle is refused and logged at emergency level.
  EXPECT_FALSE(fc::get_servant_result(JSON_RPC_Object_var(), result));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "resp is NULL"));
}

// A Job with the base constructors only, which is enough to hold the alerts that
// send_alert_from_result adds.
class Bare_Job : public Job {
public:
  using Job::Job;
};

TEST(Servant_Result, alerts_in_a_result_reach_the_job)
{
  auto def = std::make_shared<Job_Definition>();
  def->id("alerts-from-results");
  def->name("nightly");
  def->type(JOB_DEFINITION_BACKUP);
  // With false, ACE_Intrusive_Auto_Ptr adds no reference on construction.
  ACE_Intrusive_Auto_Ptr<Job> job(new Bare_Job(def), false);
  testbed::Log_Capture log;
  // Seven alert entries: the first, second and last are well formed. Of the other four, one lacks
  // error_id, one gives it as text, one has count 0 and one is not an object; each of these is
  // skipped with a log line.
  const json_spirit::Value result = parse(R"({"code": 1, "alerts": [
      {"error_id": 8070450747533164545, "params": ["web"]},
      {"error_id": 8070450747533164548, "params": null, "count": 3},
      {"params": ["no id"]},
      {"error_id": "8070450747533164545"},
      {"error_id": 8070450747533164545, "count": 0},
      "not an object",
      {"error_id": 8070450747533164547}]})");
  // The return value is the number of alerts sent, here 3 of the 7 entries, appended in array
  // order.
  EXPECT_EQ(send_alert_from_result(job.get(), result.get_obj()), 3);
  const std::vector<Job_Alert> alerts = job->alerts();
  ASSERT_EQ(alerts.size(), 3u);
  // 0x7000003220000001: level 7, code 1.
  EXPECT_EQ(alerts[0].level, 7);
  EXPECT_EQ(alerts[0].code, 1);
  // flags starts at 0, and count defaults to 1 when the entry gives none.
  EXPECT_EQ(alerts[0].flags, 0);
  EXPECT_EQ(alerts[0].count, 1);
  EXPECT_EQ(alerts[0].params, parse(R"(["web"])"));
  EXPECT_EQ(alerts[1].code, 4);
  EXPECT_EQ(alerts[1].count, 3);
  // An explicit null params stays null, and so does an absent one, as alerts[2] shows.
  EXPECT_EQ(alerts[1].params.type(), json_spirit::null_type);
  EXPECT_EQ(alerts[2].code, 3);
  EXPECT_EQ(alerts[2].params.type(), json_spirit::null_type);
  EXPECT_EQ(log.count("Skipped a malformed alert in a servant's result"), 4u);

  // A result without an alerts array sends nothing. A null job also sends nothing and leaves the
  // job's three alerts as they were.
  EXPECT_EQ(send_alert_from_result(job.get(), parse(R"({"code": 0})").get_obj()), 0);
  EXPECT_EQ(send_alert_from_result(nullptr, result.get_obj()), 0);
  EXPECT_EQ(job->alerts().size(), 3u);
}

// ---- the restore catalog lookup ----

FusionCompute_Backup_Set make_set(const std::string& uuid, const std::string& type,
                                  const std::string& chain, std::uint32_t end,
                                  const std::string& pool = "pool-1")
{
  // The chain argument is stored as the set's incarnation. The volume uuid and piece path derive
  // from the set's own uuid, so a loaded set can be told apart by them. start_time is end minus
  // 10, which stays positive for the ends used here.
  FusionCompute_Backup_Set s;
  s.uuid = uuid;
  s.type = type;
  s.incarnation = chain;
  s.end_time = end;
  s.start_time = end - 10;
  s.vm_uuid = "vm-1";
  s.vm_name = "web";
  s.resource_uuid = "res-1";
  s.uri = "host/def";
  s.add_storage(pool, 1, json_spirit::Object());
  FusionCompute_Backup_Set::Volume v;
  v.uuid = "vol-" + uuid;
  v.storage_type = "DSWARE";
  s.volumes.push_back(v);
  Backup_Piece p;
  p.path = "act-" + uuid + "/vol/0.zst";
  p.object = "vol";
  s.pieces.push_back(p);
  return s;
}

TEST(Restore_Catalog, loads_the_last_set_of_the_chain)
{
  Catalog_Operator op(-1, -1);
  // Two chains of vm-1: F1, I1 and I2 in pool-1, ending at 1000, 2000 and 3000, and F2 alone in
  // pool-2, ending at 4000.
  for (const FusionCompute_Backup_Set& s :
       {make_set("F1", "full", "F1", 1000), make_set("I1", "incremental", "F1", 2000),
        make_set("I2", "incremental", "F1", 3000), make_set("F2", "full", "F2", 4000, "pool-2")})
    ASSERT_TRUE(op.commit(s, true)) << op.error_text();

  const std::string pool1 = "pool-1";
  const std::string pool2 = "pool-2";
  const std::string pool3 = "pool-3";
  const std::string empty;
  // A failure says which question found nothing, in the log and to the caller's alert.
  struct Case {
    const char* name;
    const char* vm;
    const char* timepoint;
    // A null pool means no pool was given; this is a different call from a pointer to an empty
    // string, which is checked after the loop.
    const std::string* pool;
    const char* want;  // null: no set
    const char* why;
  } cases[] = {
      {"three sets in the chain: the third", "vm-1", "3500", nullptr, "I2", nullptr},
      {"on the time point", "vm-1", "2000", nullptr, "I1", nullptr},
      {"the latest", "vm-1", "", nullptr, "F2", nullptr},
      {"in one pool", "vm-1", "", &pool1, "I2", nullptr},
      {"in the other pool", "vm-1", "", &pool2, "F2", nullptr},
      {"before any set", "vm-1", "999", nullptr, nullptr,
       "no backup set of VM vm-1 ends at or before the time point '999'"},
      {"before any set of the pool", "vm-1", "3500", &pool2, nullptr,
       "no backup set of VM vm-1 in pool pool-2 ends at or before the time point '3500'"},
      {"a VM without sets", "vm-9", "", nullptr, nullptr,
       "no backup set of VM vm-9 is in the catalog"},
      {"a VM without sets, with time point and pool", "vm-9", "3500", &pool1, nullptr,
       "no backup set of VM vm-9 is in the catalog"},
      {"a pool without sets of the VM", "vm-1", "3500", &pool3, nullptr,
       "no backup set of VM vm-1 is in pool pool-3"},
      {"a time point that does not read", "vm-1", "yesterday", nullptr, nullptr,
       "the time point 'yesterday' does not read (\"yesterday\" is not a time point)"},
  };
  // Time point 3500 picks the latest set ending at or before it, which is I2 at 3000. 2000 matches
  // I1 exactly. With no time point, F2 at 4000 wins. pool-2 with 3500 finds nothing, since F2 ends
  // at 4000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusionCompute_Backup_Set bset;
    testbed::Log_Capture log;
    std::string why;
    // get_catalog either fills bset and answers true, or answers false and writes the reason into
    // why. A VM without sets fails first, so vm-9's reason names neither the pool nor the time
    // point.
    const bool ok = fc::get_catalog("res-1", c.vm, c.timepoint, c.pool, bset, &why);
    EXPECT_EQ(ok, c.want != nullptr);
    if (c.want != nullptr) {
      EXPECT_EQ(bset.uuid, c.want);
      // Every set made here has one volume named after the set, so this shows the loaded volume
      // belongs to the chosen set.
      ASSERT_EQ(bset.volumes.size(), 1u);
      EXPECT_EQ(bset.volumes[0].uuid, std::string("vol-") + c.want);
      EXPECT_EQ(bset.vm_name, "web");
    } else {
      EXPECT_EQ(why, c.why);
      // The error line wraps the same reason with the VM and the job source res-1.
      EXPECT_TRUE(log.contains(LM_ERROR, std::string("Failed to read the backup set of VM ") +
                                             c.vm + " (job source res-1) from the catalog: " +
                                             c.why + ".\n"))
          << c.why;
    }
  }
  // An empty pool is passed on as given; this catalog reads it as any pool.
  FusionCompute_Backup_Set bset;
  // Called without a reason pointer, leaning on the last parameter's default.
  ASSERT_TRUE(fc::get_catalog("res-1", "vm-1", "", &empty, bset));
  EXPECT_EQ(bset.uuid, "F2");
}

} // namespace

// gtest owns its environments.
::testing::Environment* const scratch_root =
    ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);
