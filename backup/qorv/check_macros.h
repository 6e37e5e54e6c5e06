#pragma once
// Precondition checks. Each macro names the state it refuses; when that state holds it logs one
// line at LM_EMERGENCY, "Unexpected error in <file>:<line>, <expression><ending>" with a stack
// trace, and returns from the calling function with the remaining arguments (none in a function
// returning void):
//
//   QORV_CHECK_NULL(p, -1);               p == nullptr              " is NULL:"
//   QORV_CHECK_NULL_OR_EMPTY(s, false);   s null or ""              " is NULL or \"\":"
//   QORV_CHECK_EMPTY(c, -1);              c.empty()                 " is empty:"
//   QORV_CHECK_TRUE(cond, -1);            cond holds                " is true:"
//   QORV_CHECK_FALSE(cond, -1);           cond does not hold        " is false:"
//   QORV_CHECK_CMP(n, <=, 0, -1);         (n <= 0) holds            "n(-5) <= 0:"
//   QORV_CHECK_JSON_OBJECT(v, false);     v is not a JSON object    " is not object!" (no trace)
//   QORV_CHECK_JSON_ARRAY / QORV_CHECK_JSON_STRING likewise.
#include "backup/qorv/to_string.h"

#include <ace/Log_Msg.h>

#include <string>

// QORV_CHECK_CMP compares the operands as written, so that the compiler sees a literal operand
// (n < 1 with an unsigned n is fine); on failure it reads them again for the message.
//
// Expression texts go in as %s arguments, never into the format itself, so that a '%' in an
// expression (n % 2) cannot be taken for a directive; the logged text is the same.

// The failing thread's error number is read first, before rendering or logging can change it;
// then the file, the line, status -1 and that number are recorded for %N and %l.
#define QORV_CHECK_BEGIN_I()                                                                   \
  int const qorv_err_ = ACE_Log_Msg::last_error_adapter();                                     \
  ACE_Log_Msg* const qorv_log_ = ACE_Log_Msg::instance();                                      \
  qorv_log_->conditional_set(__FILE__, __LINE__, -1, qorv_err_)

#define QORV_LOG_CHECK_I(...)                                                                  \
  do {                                                                                         \
    QORV_CHECK_BEGIN_I();                                                                      \
    qorv_log_->log(LM_EMERGENCY, __VA_ARGS__);                                                 \
  } while (0)

#define QORV_CHECK_NULL(p, ...)                                                                \
  do {                                                                                         \
    if ((p) == nullptr) {                                                                      \
      QORV_LOG_CHECK_I("Unexpected error in %N:%l, %s is NULL:\n%?\n", #p);                     \
      return __VA_ARGS__;                                                                      \
    }                                                                                          \
  } while (0)

#define QORV_CHECK_NULL_OR_EMPTY(s, ...)                                                       \
  do {                                                                                         \
    const char* const qorv_s_ = (s);                                                           \
    if (qorv_s_ == nullptr || *qorv_s_ == '\0') {                                              \
      QORV_LOG_CHECK_I("Unexpected error in %N:%l, %s is NULL or \"\":\n%?\n", #s);             \
      return __VA_ARGS__;                                                                      \
    }                                                                                          \
  } while (0)

#define QORV_CHECK_EMPTY(c, ...)                                                               \
  do {                                                                                         \
    if ((c).empty()) {                                                                         \
      QORV_LOG_CHECK_I("Unexpected error in %N:%l, %s is empty:\n%?\n", #c);                    \
      return __VA_ARGS__;                                                                      \
    }                                                                                          \
  } while (0)

#define QORV_CHECK_TRUE(cond, ...)                                                             \
  do {                                                                                         \
    if (cond) {                                                                                \
      QORV_LOG_CHECK_I("Unexpected error in %N:%l, %s is true:\n%?\n", #cond);                  \
      return __VA_ARGS__;                                                                      \
    }                                                                                          \
  } while (0)

#define QORV_CHECK_FALSE(cond, ...)                                                            \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      QORV_LOG_CHECK_I("Unexpected error in %N:%l, %s is false:\n%?\n", #cond);                 \
      return __VA_ARGS__;                                                                      \
    }                                                                                          \
  } while (0)

#define QORV_CHECK_CMP(l, op, r, ...)                                                          \
  do {                                                                                         \
    if ((l) op (r)) {                                                                          \
      QORV_CHECK_BEGIN_I();                                                                    \
      auto const& qorv_l_ = (l);                                                               \
      auto const& qorv_r_ = (r);                                                               \
      std::string const qorv_ls_ = to_string_for_qorv_check_macro(qorv_l_, #l);               \
      std::string const qorv_rs_ = to_string_for_qorv_check_macro(qorv_r_, #r);               \
      qorv_log_->log(LM_EMERGENCY, "Unexpected error in %N:%l, %s%s %s %s%s:\n%?\n", #l,         \
                     qorv_ls_.c_str(), #op, #r, qorv_rs_.c_str());                              \
      return __VA_ARGS__;                                                                      \
    }                                                                                          \
  } while (0)

#define QORV_CHECK_JSON_KIND_I(v, kind, word, ...)                                             \
  do {                                                                                         \
    if ((v).type() != json_spirit::kind) {                                                     \
      ACE_ERROR((LM_EMERGENCY, "Unexpected error in %s:%d, %s is not %s!\n", __FILE__,         \
                 __LINE__, #v, word));                                                         \
      return __VA_ARGS__;                                                                      \
    }                                                                                          \
  } while (0)

#define QORV_CHECK_JSON_OBJECT(v, ...) QORV_CHECK_JSON_KIND_I(v, obj_type, "object", __VA_ARGS__)
#define QORV_CHECK_JSON_ARRAY(v, ...) QORV_CHECK_JSON_KIND_I(v, array_type, "array", __VA_ARGS__)
#define QORV_CHECK_JSON_STRING(v, ...) QORV_CHECK_JSON_KIND_I(v, str_type, "string", __VA_ARGS__)
