/*
 * Checks how VRM task replies and error bodies are read. Vrm_Task takes "taskUri", and
 * Create_VM_Task first runs that base load and then reads the new VM's "uri", logging a message of
 * its own when either step fails. RESTful_Error reads "errorCode" and "errorDes" from a whole body
 * Value, and parse_code turns the code into an integer only when it is all digits and within
 * 10000000 to 90000000, returning -1 otherwise. Task constructors that take a speed or a force
 * flag are checked for their clamping and defaults.
 */
#include "backup/fusioncompute/agent/common/restful_error.h"
#include "backup/fusioncompute/agent/common/vrm_task.h"
#include "testbed/fixtures/log_capture.h"
#include "tests/model/fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace fc = fusioncompute;
using model_test::fixture;
using model_test::fixture_object;
using model_test::parse;

namespace {

TEST(Vrm_Task, reads_the_task_uri_and_the_created_vm)
{
  fc::Create_VM_Task task;
  // success is not set by the reply, so it stays false after a load.
  ASSERT_TRUE(task << fixture_object("vrm_task_reply.json"));
  EXPECT_EQ("/service/sites/4F1E2D3C/tasks/3307", task.uri);
  EXPECT_EQ("/service/sites/4F1E2D3C/vms/i-00000099", task.vm_uri);
  EXPECT_FALSE(task.success);
}

TEST(Vrm_Task, failures)
{
  {
    testbed::Log_Capture log;
    fc::Vrm_Task task;
    EXPECT_FALSE(task << parse(R"({"taskUri":7})").get_obj());
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to parse task : key \"taskUri\""));
  }
  {
    testbed::Log_Capture log;
    fc::Create_VM_Task task;
    // The base task load runs first, so a missing "taskUri" logs both the base message and the
    // create-VM message.
    EXPECT_FALSE(task << parse(R"({"uri":"/service/sites/1/vms/i-1"})").get_obj());
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to parse task : key \"taskUri\" not found.\n"));
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to parse task of creating vm.\n"));
  }
  {
    testbed::Log_Capture log;
    fc::Create_VM_Task task;
    // The base part succeeded, so the task URI is kept even though the load as a whole fails on
    // "uri".
    EXPECT_FALSE(task << parse(R"({"taskUri":"/service/sites/1/tasks/2"})").get_obj());
    EXPECT_EQ("/service/sites/1/tasks/2", task.uri);
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to parse task of creating vm : key \"uri\" not found.\n"));
  }
}

TEST(Vrm_Task, deletion_speed_is_clamped)
{
  // The speed is clamped to 10..500: 0 and 9 become 10, 501 and 65535 become 500, values between
  // pass through.
  const std::pair<unsigned, unsigned> cases[] = {{0, 10},    {9, 10},    {10, 10},  {250, 250},
                                                 {500, 500}, {501, 500}, {1000, 500}, {65535, 500}};
  for (const auto& c : cases)
    EXPECT_EQ(c.second, fc::Delete_Snapshot_Task(static_cast<uint16_t>(c.first)).speed) << c.first;
  EXPECT_TRUE(fc::Stop_VM_Task(true).force);
  // A default resource task has no delay and SSL mode off.
  fc::Create_Resource_Task r;
  EXPECT_EQ(0, r.delay);
  EXPECT_FALSE(r.ssl_mode);
}

TEST(RESTful_Error, reads_an_error_body)
{
  fc::RESTful_Error err;
  // The whole body Value is passed, not an Object, because the error reader also judges bodies
  // that are not objects.
  ASSERT_TRUE(err << fixture("vrm_error.json"));
  EXPECT_EQ("10300109", err.code);
  EXPECT_EQ("The VM does not exist.", err.des);
  testbed::Log_Capture log;
  EXPECT_EQ(10300109, err.parse_code());
  // A valid code logs nothing at all.
  EXPECT_TRUE(log.lines().empty());
}

TEST(RESTful_Error, body_failures)
{
  // A body that is no error object is an ordinary refusal: one plain line, no check message.
  const struct {
    json_spirit::Value body;
    const char* line;
  } no_error[] = {
      {parse(R"(["errorCode"])"), "VRM's answer carries no FusionCompute error: the body is not a JSON object.\n"},
      {json_spirit::Value(), "VRM's answer carries no FusionCompute error: the body is not JSON.\n"},
  };
  // An array body and an empty Value each give their own one-line refusal with no warning about an
  // unexpected code.
  for (const auto& c : no_error) {
    testbed::Log_Capture log;
    EXPECT_FALSE(fc::RESTful_Error() << c.body);
    EXPECT_TRUE(log.contains(LM_ERROR, c.line)) << c.line;
    EXPECT_FALSE(log.contains("Unexpected error"));
  }
  {
    testbed::Log_Capture log;
    fc::RESTful_Error err;
    // The code read before "errorDes" is kept; the logged body is masked, so the token value never
    // reaches the log.
    EXPECT_FALSE(err << parse(R"({"errorCode":"10300109","token":"t0k3n"})"));
    EXPECT_EQ("10300109", err.code);
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to parse error of FusionCompute : key \"errorDes\" not found.\n{"));
    EXPECT_TRUE(log.contains("\"errorCode\":\"10300109\""));
    EXPECT_FALSE(log.contains("t0k3n"));  // a body that carries a secret is masked
  }
}

TEST(RESTful_Error, only_a_valid_vrm_code_parses)
{
  struct Case {
    const char* code;
    int result;
    bool range_warning;
    int parse_errno;  // 0: no parse error logged
  };
  // Range is 10000000..90000000 inclusive and a leading '+' is accepted; "10300109abc" logs a
  // parse error with errno EINVAL but no range warning, while overflowing digits give ERANGE.
  const Case cases[] = {
      {"10300109", 10300109, false, 0},
      {"10000000", 10000000, false, 0},
      {"90000000", 90000000, false, 0},
      {"+10300109", 10300109, false, 0},
      {"0", -1, true, 0},  // never 0: a refusal must not read as success
      {"-5", -1, true, 0},
      {"123", -1, true, 0},
      {"9999999", -1, true, 0},
      {"90000001", -1, true, 0},
      {"abc", -1, true, EINVAL},
      {"12ab", -1, true, EINVAL},
      {"10300109abc", -1, false, EINVAL},  // junk after the digits
      {" 10300109", -1, true, EINVAL},
      {"99999999999", -1, true, ERANGE},
  };
  for (const Case& c : cases) {
    fc::RESTful_Error err;
    err.code = c.code;
    testbed::Log_Capture log;
    EXPECT_EQ(c.result, err.parse_code()) << c.code;
    EXPECT_EQ(c.range_warning,
              log.contains(LM_WARNING, std::string("Unexpected Error Code '") + c.code +
                                           "' to be parsed because of out of range from 10000000 to 90000000.\n"))
        << c.code;
    const std::string parse_error = std::string("Failed to parse error code '") + c.code +
                                    "' to integer, errno=" + std::to_string(c.parse_errno) + ", ";
    // The parse error line names the errno as a number, so EINVAL and ERANGE are told apart by the
    // text.
    EXPECT_EQ(c.parse_errno != 0, log.contains(LM_ERROR, parse_error)) << c.code;
  }

  fc::RESTful_Error empty;
  testbed::Log_Capture log;
  // An empty code returns -1 with an emergency-level line rather than a parse attempt.
  EXPECT_EQ(-1, empty.parse_code());
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "code is empty:"));
}

} // namespace
