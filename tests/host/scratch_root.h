#pragma once
// Points FC_ROOT_DIR at a fresh scratch directory for the whole test program (set before any
// test thread starts); removed at the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace host_test {

class Scratch_Root_Environment : public ::testing::Environment {
public:
  void SetUp() override
  {
    char tmpl[] = "/tmp/fc-host-test-XXXXXX";
    const char* const made = ::mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    dir() = made;
    ::setenv("FC_ROOT_DIR", made, 1);
  }
  void TearDown() override
  {
    std::error_code ec;
    std::filesystem::remove_all(dir(), ec);
  }
  static std::string& dir()
  {
    static std::string d;
    return d;
  }
};

} // namespace host_test
