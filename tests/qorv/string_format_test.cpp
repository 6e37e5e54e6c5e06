#include "backup/qorv/string_format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdarg>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>

namespace {

int append_f(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
int append_f(std::string& s, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  const int n = string_vsprintf(s, format, args, true);
  va_end(args);
  return n;
}

// A conversion the formatter refuses: a wide character with no multibyte form in the C locale.
const wchar_t unconvertible[] = {static_cast<wchar_t>(0xD800), 0};

TEST(String_Sprintf, formats_texts_of_any_length_exactly)
{
  const std::string long_text(300, 'x');
  EXPECT_EQ(long_text, string_sprintf("%s", long_text.c_str()));
  const std::string empty_format;  // not a literal: the compiler would refuse an empty one
  EXPECT_EQ("", string_sprintf(empty_format.c_str(), 0));
  EXPECT_EQ("backup_vm_web-01", string_sprintf("backup_vm_%s", "web-01"));

  // The result replaces longer contents and keeps no spare room or terminator in the size.
  std::string s(500, 'a');
  EXPECT_EQ(1, string_sprintf(s, "%d", 1));
  EXPECT_EQ("1", s);

  std::string big;
  EXPECT_EQ(1000, string_sprintf(big, "%s%s", std::string(600, 'b').c_str(),
                                 std::string(400, 'c').c_str()));
  EXPECT_EQ(1000u, big.size());
  EXPECT_EQ(std::string(600, 'b') + std::string(400, 'c'), big);
}

TEST(String_Sprintf, appending_keeps_the_old_text_and_a_failure_restores_it)
{
  std::string s = "abc";
  EXPECT_EQ(5, append_f(s, "%d", 12));
  EXPECT_EQ("abc12", s);
  EXPECT_EQ(5u + 200u, static_cast<size_t>(append_f(s, "%s", std::string(200, 'z').c_str())));
  EXPECT_EQ("abc12" + std::string(200, 'z'), s);

  ASSERT_EQ(nullptr, std::strchr(std::setlocale(LC_ALL, nullptr), '.'));  // the C locale
  std::string t = "abc";
  EXPECT_LT(append_f(t, "%ls", unconvertible), 0);
  EXPECT_EQ("abc", t);

  std::string u = "old contents";
  EXPECT_LT(string_sprintf(u, "%ls", unconvertible), 0);
  EXPECT_TRUE(u.empty());
}

TEST(Snprintf_T, keeps_short_texts_inline_and_moves_long_ones_to_the_heap)
{
  const snprintf_t<8> seven("%d", 1234567);
  EXPECT_STREQ("1234567", seven.c_str());
  EXPECT_EQ(7, seven.length());
  EXPECT_GE(reinterpret_cast<const char*>(seven.c_str()), reinterpret_cast<const char*>(&seven));
  EXPECT_LT(reinterpret_cast<const char*>(seven.c_str()),
            reinterpret_cast<const char*>(&seven) + sizeof seven);  // inline

  const snprintf_t<8> eight("%d", 12345678);
  EXPECT_STREQ("12345678", eight.c_str());
  EXPECT_EQ(8, eight.length());

  const snprintf_t<21> min64("%lld", LLONG_MIN);
  EXPECT_STREQ("-9223372036854775808", min64.c_str());
  EXPECT_EQ(reinterpret_cast<const void*>(&min64), reinterpret_cast<const void*>(min64.c_str()));

  // Reformatting a long text into a longer one grows the heap block again.
  snprintf_t<4> grow("%s", "12345");
  EXPECT_EQ(9, grow.set("%s", "123456789"));
  EXPECT_STREQ("123456789", grow.c_str());
  EXPECT_EQ(2, grow.set("%s", "ab"));
  EXPECT_STREQ("ab", grow.c_str());

  const std::string name(100, 'n');
  const snprintf_t<64> task("backup_vm_%s", name.c_str());
  EXPECT_EQ("backup_vm_" + name, task.c_str());

  snprintf_t<16> failed("%ls", unconvertible);
  EXPECT_LT(failed.length(), 0);
  EXPECT_STREQ("", failed.c_str());

  // It owns its heap block: a copy would free it twice.
  static_assert(!std::is_copy_constructible<snprintf_t<8>>::value &&
                    !std::is_copy_assignable<snprintf_t<8>>::value,
                "snprintf_t must not be copied");
}

TEST(POSIX_Time_Format, formats_local_time_into_its_buffer)
{
  const std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  std::tm tm{};
  ASSERT_NE(nullptr, localtime_r(&t, &tm));
  char expect[32];
  ASSERT_EQ(15u, std::strftime(expect, sizeof expect, "%Y%m%d_%H%M%S", &tm));
  EXPECT_STREQ(expect, (POSIX_Time_Format<16, true>(t, "%Y%m%d_%H%M%S").c_str()));
  ASSERT_EQ(19u, std::strftime(expect, sizeof expect, "%Y-%m-%d %H:%M:%S", &tm));
  EXPECT_STREQ(expect, (POSIX_Time_Format<32, true>(t, "%Y-%m-%d %H:%M:%S").c_str()));
  EXPECT_STREQ("2023-11-14 22:13:20", (POSIX_Time_Format<32, false>(t, "%Y-%m-%d %H:%M:%S").c_str()));

  EXPECT_STREQ("", (POSIX_Time_Format<32, true>(t, nullptr).c_str()));
  // Too long for the buffer: empty rather than cut.
  EXPECT_STREQ("", (POSIX_Time_Format<8, true>(t, "%Y-%m-%d %H:%M:%S").c_str()));
}

} // namespace
