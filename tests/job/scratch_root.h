#pragma once
// Points FC_ROOT_DIR at a fresh scratch directory for the whole test program (before any test
// thread starts), so job activities and other agent files land there; removed at the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace job_test {

class Scratch_Root_Environment : public ::testing::Environment {
public:
  void SetUp() override
  {
    char tmpl[] = "/tmp/fc-job-test-XXXXXX";
    const char* const made = ::mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    dir_ = made;
    ::setenv("FC_ROOT_DIR", dir_.c_str(), 1);
  }
  void TearDown() override
  {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

private:
  std::string dir_;
};

} // namespace job_test
