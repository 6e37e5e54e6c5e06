#pragma once
// A CNA disk server on 127.0.0.1 serving a temporary folder, a fake clock that records the
// back-off sleeps instead of sleeping, and a capture of the ACE log.
#include "platform/runtime/clock.h"
#include "testbed/cna_server/cna_server.h"
#include "testbed/fixtures/log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cna_test {

class Fake_Clock : public qorv::Clock {
public:
  ACE_Time_Value now() const override;
  void sleep(const ACE_Time_Value& d) override;
  std::vector<long> sleeps() const;

private:
  mutable std::mutex lock_;  // guards now_, sleeps_
  ACE_Time_Value now_{1000};
  std::vector<long> sleeps_;
};

// Random bytes from a fixed seed, quick to make in bulk.
std::string random_bytes(size_t n, uint64_t seed);

class Temp_Dir {
public:
  Temp_Dir();
  ~Temp_Dir();
  const std::string& path() const { return path_; }
  // Writes the file below the folder and returns its name as the protocol names it.
  std::string put(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;

private:
  std::string path_;
};

class Cna_Test : public ::testing::Test {
protected:
  static constexpr const char* kToken = "tok-3f9a1c7e5b2d";

  Cna_Test();
  ~Cna_Test() override;

  // Starts a server over the folder; TLS makes its certificates.
  testbed::cna::Server& start_server(bool tls, testbed::cna::Server_Options opts = {});
  // Exactly this text (the whole message) at this priority.
  size_t count_line(ACE_Log_Priority p, const std::string& text) const;
  bool logged(ACE_Log_Priority p, const std::string& text) const { return count_line(p, text) > 0; }
  // Some line at LM_EMERGENCY holds the precondition message of the expression.
  bool check_failed(const std::string& what) const;
  std::string all_log_text() const;

  Temp_Dir dir_;
  Fake_Clock clock_;
  qorv::Scoped_Clock scoped_clock_{clock_};
  testbed::Log_Capture log_;
  std::unique_ptr<testbed::cna::Server> server_;
};

} // namespace cna_test
