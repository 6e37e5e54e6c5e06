#pragma once
// Shared by the fuzz targets: the plug-in's log goes to a null stream (formatted, so that the
// logging paths still run, but not printed), a broken invariant aborts with a message, and
// JSON texts become values through the runtime's own parser.
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"

#include <ace/Log_Msg.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace fuzz {

inline void quiet_log()
{
  static std::ofstream sink("/dev/null");
  ACE_Log_Msg* const log = ACE_LOG_MSG;
  log->msg_ostream(&sink, false);
  log->clr_flags(ACE_Log_Msg::STDERR | ACE_Log_Msg::SYSLOG | ACE_Log_Msg::LOGGER);
  log->set_flags(ACE_Log_Msg::OSTREAM);
}

[[noreturn]] inline void broken(const char* file, int line, const char* what, const std::string& detail)
{
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

inline std::string text(const std::uint8_t* data, std::size_t size)
{
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The value of a JSON text, or false when the runtime's parser refuses it.
inline bool parse_json(const std::string& text, json_spirit::Value& out)
{
  return json_spirit::read(text, out, nullptr);
}

} // namespace fuzz

// Aborts (a finding for the fuzzer) when cond does not hold; detail is evaluated only then.
#define FUZZ_CHECK(cond, detail)                                                                 \
  do {                                                                                           \
    if (!(cond))                                                                                 \
      ::fuzz::broken(__FILE__, __LINE__, #cond, (detail));                                       \
  } while (0)

// Each target sets up with FUZZ_INIT() at the start of LLVMFuzzerTestOneInput's file.
#define FUZZ_INIT()                                                                              \
  extern "C" int LLVMFuzzerInitialize(int*, char***)                                             \
  {                                                                                              \
    ::fuzz::quiet_log();                                                                         \
    return 0;                                                                                    \
  }
