// The plug-in exports the class Job_Event_ID: its constructor and destructor in both the
// complete-object and base-object forms, and id().
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

std::set<std::string> defined_dynamic_symbols(const std::string& lib)
{
  std::set<std::string> out;
  const std::string cmd = "nm -D --defined-only '" + lib + "'";
  FILE* const p = ::popen(cmd.c_str(), "r");
  if (p == nullptr)
    return out;
  char line[1024];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
      s.pop_back();
    const auto sp = s.rfind(' ');
    out.insert(sp == std::string::npos ? s : s.substr(sp + 1));
  }
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

TEST(Exports, job_event_id_is_in_the_dynamic_symbol_table)
{
  const char* const bin = std::getenv("FC_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::set<std::string> syms = defined_dynamic_symbols(std::string(bin) + "/backup/libfusioncompute.so");
  ASSERT_FALSE(syms.empty());
  for (const char* s : {"_ZN12Job_Event_IDC1Ev", "_ZN12Job_Event_IDC2Ev", "_ZN12Job_Event_IDD1Ev",
                        "_ZN12Job_Event_IDD2Ev", "_ZNK12Job_Event_ID2idEv"})
    EXPECT_EQ(syms.count(s), 1u) << s;
  // Hidden by default: a helper of the runtime does not leak out with it.
  for (const auto& s : syms)
    EXPECT_EQ(s.find("Countdown_Latch"), std::string::npos) << s;
}

} // namespace
