/*
 * Checks that dump_for_log writes JSON for a log line with the values of secret-looking members
 * replaced by "******", at any depth, including objects inside arrays and nested objects. The
 * member names vary in case, separators and prefix, while near names such as "keys", "monkey" and
 * "X-Auth-User" stay readable, so masking is not a plain search for "key" or "auth".
 */
#include "backup/fusioncompute/agent/common/log_mask.h"
#include "tests/model/fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace fc = fusioncompute;
using model_test::parse;

namespace {

TEST(Log_Mask, masks_secret_members_at_any_depth)
{
  // Each secret value is distinct, so a find on it shows exactly which member leaked.
  const json_spirit::Value v = parse(R"({
    "host": "vrm", "password": "pw1", "Access_Key": "ak1", "nested": [{"secret_key": "sk1",
    "token": "tk1", "X-Auth-Token": "tk2", "key": "00ff", "iv": "0102", "vrmPassword": "pw2"}],
    "empty_password": "", "keys": "visible", "monkey": "visible",
    "reply": {"cacert": "-----BEGIN CERTIFICATE-----c1", "headers": {"X-Auth-Key": "xk1",
    "x_auth_key": "xk2", "X-Auth-User": "admin"}}})");
  // The checks below expect compact output with no blank after ':', as in "\"host\":\"vrm\"".
  const std::string text = fc::dump_for_log(v);
  for (const char* secret : {"pw1", "ak1", "sk1", "tk1", "tk2", "00ff", "0102", "pw2", "BEGIN CERTIFICATE",
                             "xk1", "xk2"})
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret << " in " << text;
  EXPECT_NE(std::string::npos, text.find("\"host\":\"vrm\""));
  // The mask is a fixed six asterisks, so the length of a secret does not show.
  EXPECT_NE(std::string::npos, text.find("\"password\":\"******\""));
  EXPECT_NE(std::string::npos, text.find("\"empty_password\":\"\""));  // nothing to hide
  EXPECT_NE(std::string::npos, text.find("\"keys\":\"visible\""));
  EXPECT_NE(std::string::npos, text.find("\"monkey\":\"visible\""));
  EXPECT_NE(std::string::npos, text.find("\"X-Auth-User\":\"admin\""));
}

} // namespace
