// Encryption of stored secrets: round trips, and refusal of wrong keys and damaged texts.
#include "platform/security/crypt_string.h"
#include "testbed/fixtures/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

const char kKey[] = "K#W!M@P$R^L%Z&4179";

TEST(Crypt_String, round_trip)
{
  for (const char* plain : {"Admin@123", "", "p\xc3\xa4ss w\0rd", "a-long-password-of-more-than-one-block-0123456789"}) {
    qorv::Secure_String const p(plain);
    qorv::Secure_String const c = encrypt_string(p, kKey, std::strlen(kKey));
    ASSERT_FALSE(c.empty());
    if (!p.empty()) {
      EXPECT_EQ(c.find(p), std::string::npos) << "plain text shows through";
    }
    EXPECT_EQ(decrypt_string(c, kKey, std::strlen(kKey)), p);
    // A fresh salt and IV each time: the same secret never gives the same text.
    EXPECT_NE(encrypt_string(p, kKey, std::strlen(kKey)), c);
  }
}

TEST(Crypt_String, wrong_key_and_damaged_text_fail_without_leaking)
{
  testbed::Log_Capture log;
  qorv::Secure_String const c = encrypt_string(qorv::Secure_String("Secret#1"), kKey, std::strlen(kKey));
  EXPECT_TRUE(decrypt_string(c, "other key", 9).empty());
  EXPECT_TRUE(decrypt_string(c, kKey, std::strlen(kKey) - 1).empty());
  qorv::Secure_String damaged = c;
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(decrypt_string(damaged, kKey, std::strlen(kKey)).empty());
  for (const char* text : {"", "not base64!", "QUJD", "Secret#1"})
    EXPECT_TRUE(decrypt_string(qorv::Secure_String(text), kKey, std::strlen(kKey)).empty()) << text;
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to decrypt a string: wrong key or damaged text.\n"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to decrypt a string: it is not in the stored form.\n"));
  EXPECT_FALSE(log.contains("Secret#1"));
}

TEST(Crypt_String, key_setting_overrides_the_builtin_key)
{
  ::unsetenv("FC_VRM_PASSWORD_KEY");
  EXPECT_EQ(vrm_password_key(kKey), qorv::Secure_String(kKey));
  ::setenv("FC_VRM_PASSWORD_KEY", "site key", 1);
  EXPECT_EQ(vrm_password_key(kKey), qorv::Secure_String("site key"));
  ::setenv("FC_VRM_PASSWORD_KEY", "", 1);
  EXPECT_EQ(vrm_password_key(kKey), qorv::Secure_String(kKey));
  ::unsetenv("FC_VRM_PASSWORD_KEY");
}

// The number of warnings about the built-in key in a process of its own, as its exit code: the
// warning is once per process, so it is counted where no earlier test has given it yet.
int builtin_key_warnings_in_a_fresh_process()
{
  testbed::Log_Capture log;
  ::setenv("FC_VRM_PASSWORD_KEY", "site key", 1);
  vrm_password_key(kKey);
  ::unsetenv("FC_VRM_PASSWORD_KEY");
  for (int i = 0; i < 3; ++i)
    vrm_password_key(kKey);
  return static_cast<int>(log.count("FC_VRM_PASSWORD_KEY is not set: stored VRM passwords are "
                                    "decrypted with the built-in key"));
}

TEST(Crypt_String_Death, builtin_key_is_warned_about_once_per_process)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the warning not given yet
  EXPECT_EXIT(std::_Exit(builtin_key_warnings_in_a_fresh_process()), ::testing::ExitedWithCode(1), "");
}

} // namespace
