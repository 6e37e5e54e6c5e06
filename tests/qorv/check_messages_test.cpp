// Whole texts of failed checks, with file and line, and what the log records beside them.
#include "backup/qorv/check_macros.h"
#include "platform/json/json_spirit_value.h"
#include "testbed/fixtures/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace {

// Set on the same line as each macro so that it equals the __LINE__ the macro logs. It must be
// assigned before the macro, which may return.
int check_line = 0;

int refuse_cmp(long long blk_num)
{
  // Both statements share one line; split them and where() would name the wrong line.
  check_line = __LINE__; QORV_CHECK_CMP(blk_num, <=, 0, -1);
  return 0;
}

int refuse_below_one(unsigned int limit_per_owner)
{
  // Unsigned 0 < 1 holds, so 0 is refused with "limit_per_owner(0) < 1".
  check_line = __LINE__; QORV_CHECK_CMP(limit_per_owner, <, 1, -1);
  return 0;
}

bool refuse_count(const std::atomic<long long>& count_)
{
  // Refuses any non-zero count, so the test's count of 2 makes this return false.
  check_line = __LINE__; QORV_CHECK_CMP(count_, !=, 0, false);
  return true;
}

int refuse_odd(int n)
{
  // 3 % 2 is 1, so the condition holds and 3 is refused. The expected text "n % 2 != 0 is true"
  // shows that the % in the expression is logged literally, not read as a format directive.
  check_line = __LINE__; QORV_CHECK_TRUE(n % 2 != 0, -1);
  return 0;
}

int refuse_false(bool connected)
{
  // A false argument fails this check, logging "connected is false".
  check_line = __LINE__; QORV_CHECK_FALSE(connected, -1);
  return 0;
}

int refuse_non_object(const json_spirit::Value& obj)
{
  check_line = __LINE__; QORV_CHECK_JSON_OBJECT(obj, -1);
  return 0;
}

int refuse_non_array(const json_spirit::Value& rows)
{
  check_line = __LINE__; QORV_CHECK_JSON_ARRAY(rows, -1);
  return 0;
}

int refuse_non_string(const json_spirit::Value& name)
{
  check_line = __LINE__; QORV_CHECK_JSON_STRING(name, -1);
  return 0;
}

// Reads check_line from the most recent refuse_ call, so it is only valid after that call has run.
std::string where() { return std::string(__FILE__) + ":" + std::to_string(check_line) + ", "; }

TEST(Check_Messages, carry_file_line_expression_and_a_stack_trace)
{
  struct Case {
    const char* what;
    // A plain function pointer: the case lambdas capture nothing, so they convert to it.
    int (*run)();
    const char* tail;  // after "Unexpected error in <file>:<line>, ", up to the stack trace
  };
  const Case cases[] = {
      {"negative", [] { return refuse_cmp(-5); }, "blk_num(-5) <= 0:\n"},
      {"below one", [] { return refuse_below_one(0); }, "limit_per_owner(0) < 1:\n"},
      {"percent in the expression", [] { return refuse_odd(3); }, "n % 2 != 0 is true:\n"},
      {"false", [] { return refuse_false(false); }, "connected is false:\n"},
  };
  for (const Case& c : cases) {
    testbed::Log_Capture cap;
    EXPECT_EQ(-1, c.run()) << c.what;
    const auto lines = cap.lines();
    ASSERT_EQ(1u, lines.size()) << c.what;
    EXPECT_EQ(LM_EMERGENCY, lines[0].priority);
    const std::string head = "Unexpected error in " + where() + c.tail;
    // Only the head is compared, because a stack trace follows the newline that ends each tail.
    EXPECT_EQ(head, lines[0].text.substr(0, head.size())) << c.what;
    // The logged text, stack trace included, must end with a newline.
    EXPECT_EQ('\n', lines[0].text.back()) << c.what;
  }
}

TEST(Check_Messages, an_atomic_operand_renders_as_its_type_and_address)
{
  testbed::Log_Capture cap;
  const std::atomic<long long> count{2};
  EXPECT_FALSE(refuse_count(count));
  ASSERT_EQ(1u, cap.lines().size());
  const std::string text = cap.lines()[0].text;
  // The message must start "count_(" and, per the checks below, hold an address and end ") != 0".
  const std::string head = "Unexpected error in " + where() + "count_(";
  EXPECT_EQ(head, text.substr(0, head.size())) << text;
  EXPECT_NE(std::string::npos, text.find("(0x")) << text;
  EXPECT_NE(std::string::npos, text.find(") != 0:\n")) << text;
}

TEST(Check_Messages, json_kind_checks_print_no_stack_trace)
{
  // A number is neither object, array nor string, so it fails all three kind checks.
  const json_spirit::Value number(5);
  struct Case {
    int (*run)(const json_spirit::Value&);
    const char* tail;
  };
  const Case cases[] = {
      {refuse_non_object, "obj is not object!\n"},
      {refuse_non_array, "rows is not array!\n"},
      {refuse_non_string, "name is not string!\n"},
  };
  for (const Case& c : cases) {
    testbed::Log_Capture cap;
    EXPECT_EQ(-1, c.run(number));
    ASSERT_EQ(1u, cap.lines().size());
    EXPECT_EQ(LM_EMERGENCY, cap.lines()[0].priority);
    // The whole text is compared, so nothing may follow "!\n": these checks append no stack trace.
    EXPECT_EQ("Unexpected error in " + where() + c.tail, cap.lines()[0].text);
  }
  testbed::Log_Capture cap;
  // An empty object and a string value pass, and the capture stays empty.
  EXPECT_EQ(0, refuse_non_object(json_spirit::Value(json_spirit::Object())));
  EXPECT_EQ(0, refuse_non_string(json_spirit::Value("x")));
  EXPECT_TRUE(cap.lines().empty());
}

TEST(Check_Messages, record_the_failing_threads_error_number)
{
  testbed::Log_Capture cap;
  // errno is set before the failing check so the log can be seen recording it as errnum.
  errno = EACCES;
  EXPECT_EQ(-1, refuse_cmp(-1));
  ACE_Log_Msg* const log = ACE_Log_Msg::instance();
  EXPECT_EQ(EACCES, log->errnum());
  // The log also records a -1 operation status and the macro's own line.
  EXPECT_EQ(-1, log->op_status());
  EXPECT_EQ(check_line, log->linenum());
}

} // namespace
