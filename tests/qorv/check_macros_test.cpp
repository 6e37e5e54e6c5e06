/*
 * Tests the QORV check macros through small wrapper functions that each guard one argument with
 * one macro and return a success value when the check passes. The table test runs every failing
 * case under a Log_Capture. It checks the returned failure value, that exactly one
 * emergency-priority line was logged, and that the line's first line names this file and the
 * refused expression with its operand. A second test shows that passing checks log nothing. A
 * third calls the operand-rendering helpers directly.
 */
#include "backup/qorv/check_macros.h"
#include "testbed/fixtures/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

// The macro returns -1 when the written condition holds, so both 0 and -5 are refused and 1
// passes.
int refuse_non_positive(int blk_num)
{
  QORV_CHECK_CMP(blk_num, <=, 0, -1);
  return 0;
}

int refuse_null(const char* vrm)
{
  QORV_CHECK_NULL(vrm, -1);
  return 0;
}

bool refuse_empty(const std::string& vm_uri)
{
  QORV_CHECK_EMPTY(vm_uri, false);
  return true;
}

void refuse_true(bool stopped, int& reached)
{
  // With no failure value this macro fits a void function; the test sees the early return only
  // through reached staying 0.
  QORV_CHECK_TRUE(stopped);
  reached = 1;
}

int refuse_blank(const char* name)
{
  QORV_CHECK_NULL_OR_EMPTY(name, -1);
  return 0;
}

// The text before the stack trace that %? appends.
std::string first_line_of(const testbed::Log_Capture& cap)
{
  const auto lines = cap.lines();
  if (lines.empty())
    return std::string();
  // With no newline, find gives npos and substr(0, npos) keeps the whole text.
  return lines.front().text.substr(0, lines.front().text.find('\n'));
}

TEST(Check_Macros, log_the_expression_and_return_the_failure_value)
{
  struct Case {
    const char* what;
    std::function<int()> run;
    const char* tail;  // text after "Unexpected error in <file>:<line>, "
  };
  // Captured by reference by the "true" case; only a passing refuse_true sets it to 1, so 0 means
  // the macro returned early.
  int reached = 0;
  const std::vector<Case> cases = {
      {"comparison", [] { return refuse_non_positive(-5); }, "blk_num(-5) <= 0:"},
      {"comparison at zero", [] { return refuse_non_positive(0); }, "blk_num(0) <= 0:"},
      {"null", [] { return refuse_null(nullptr); }, "vrm is NULL:"},
      {"empty", [] { return refuse_empty("") ? 0 : -1; }, "vm_uri is empty:"},
      {"null text", [] { return refuse_blank(nullptr); }, "name is NULL or \"\":"},
      {"empty text", [] { return refuse_blank(""); }, "name is NULL or \"\":"},
      {"true", [&] { refuse_true(true, reached); return reached == 0 ? -1 : 0; }, "stopped is true:"},
  };
  for (const Case& c : cases) {
    testbed::Log_Capture cap;
    EXPECT_EQ(-1, c.run()) << c.what;
    // ASSERT ends the test here, because front() below needs at least one line.
    ASSERT_EQ(1u, cap.lines().size()) << c.what;
    EXPECT_EQ(LM_EMERGENCY, cap.lines().front().priority) << c.what;
    const std::string line = first_line_of(cap);
    // Position 0, not merely found: the message must begin with this prefix.
    EXPECT_EQ(0u, line.find("Unexpected error in ")) << line;
    EXPECT_NE(std::string::npos, line.find("check_macros_test.cpp:")) << line;
    // Prefixing ", " ties the tail to just after "file:line", e.g. "..., blk_num(-5) <= 0:".
    EXPECT_NE(std::string::npos, line.find(std::string(", ") + c.tail)) << c.what << ": " << line;
  }
}

TEST(Check_Macros, pass_silently)
{
  testbed::Log_Capture cap;
  int reached = 0;
  EXPECT_EQ(0, refuse_non_positive(1));
  EXPECT_EQ(0, refuse_null("x"));
  EXPECT_TRUE(refuse_empty("x"));
  EXPECT_EQ(0, refuse_blank("x"));
  refuse_true(false, reached);
  EXPECT_EQ(1, reached);
  EXPECT_TRUE(cap.lines().empty());
}

TEST(Check_Macros, render_operands)
{
  // In these cases an operand whose text is its own value ("0" for 0) renders empty, and a named
  // one renders as "(7)". This is why messages read "blk_num(-5) <= 0" and not "0(0)".
  EXPECT_EQ("", to_string_for_qorv_check_macro(0, "0"));
  EXPECT_EQ("(7)", to_string_for_qorv_check_macro(7, "n"));
  EXPECT_EQ("(18446744073709551615)", to_string_for_qorv_check_macro(~0ULL, "x"));
  EXPECT_EQ("a-3b", qorv::to_string_if_ne(-3, "n", "a", "b"));
  // With null prefix and suffix the bare value is returned, with no wrapping.
  EXPECT_EQ("-3", qorv::to_string_if_ne(-3, "n", nullptr, nullptr));
  std::atomic<long long> count{5};
  // Only "(0x" is checked, because an atomic is not printed by its value.
  const std::string s = to_string_for_qorv_check_macro(count, "count_");
  EXPECT_NE(std::string::npos, s.find("(0x")) << s;  // type name and address, not the value
}

} // namespace
