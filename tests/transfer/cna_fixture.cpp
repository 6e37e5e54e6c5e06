/*
 * Provides the test fixture: a clock whose sleep only advances a stored time and records the
 * seconds, a repeatable byte generator, a temporary folder removed on destruction, and a gtest
 * base that starts a CNA server over that folder and searches the captured log. Fake_Clock's three
 * methods take one mutex, so calls from several threads see consistent now_ and sleeps_.
 */
#include "tests/transfer/cna_fixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <stdlib.h>

namespace cna_test {

ACE_Time_Value Fake_Clock::now() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return now_;
}

void Fake_Clock::sleep(const ACE_Time_Value& d)
{
  std::lock_guard<std::mutex> guard(lock_);
  // Only whole seconds are recorded because d.sec() drops the microseconds. A 1.5 s sleep logs 1,
  // while now_ still advances by 1.5 s.
  sleeps_.push_back(static_cast<long>(d.sec()));
  now_ += d;
}

std::vector<long> Fake_Clock::sleeps() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return sleeps_;
}

std::string random_bytes(size_t n, uint64_t seed)
{
  std::string out(n, '\0');
  // Seed 0 gives state 1 rather than zero, because the shift-xor steps below would never leave a
  // zero state.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  // Each state yields eight bytes, low byte first. For n = 10, the second round fills only bytes 8
  // and 9.
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t j = 0; j < 8 && i + j < n; ++j)
      out[i + j] = static_cast<char>(x >> (8 * j));
  }
  return out;
}

Temp_Dir::Temp_Dir()
{
  const char* const tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/cna_test.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place. On failure, path_ stays empty and the destructor removes
  // nothing.
  if (mkdtemp(&templ[0]) != nullptr)
    path_ = templ;
}

Temp_Dir::~Temp_Dir()
{
  std::error_code ec;
  // The error_code overload reports failures through ec instead of throwing.
  if (!path_.empty())
    std::filesystem::remove_all(path_, ec);
}

std::string Temp_Dir::put(const std::string& name, const std::string& content) const
{
  std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // For "d.img" this returns "/d.img", so dir_.path() plus the result is the full path.
  return "/" + name;
}

std::string Temp_Dir::read(const std::string& name) const
{
  std::ifstream in(path_ + "/" + name, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Cna_Test::Cna_Test() = default;

Cna_Test::~Cna_Test()
{
  if (server_)
    server_->stop();
}

testbed::cna::Server& Cna_Test::start_server(bool tls, testbed::cna::Server_Options opts)
{
  // root and tls are always overwritten. kToken is added only when opts carry no tokens, so a
  // caller's list replaces it.
  opts.root = dir_.path();
  opts.tls = tls;
  if (opts.tokens.empty())
    opts.tokens.push_back(kToken);
  server_ = std::make_unique<testbed::cna::Server>(opts);
  std::string error;
  // EXPECT rather than ASSERT: a failed start is reported with the server's error text, and the
  // server is returned anyway.
  EXPECT_TRUE(server_->start(error)) << error;
  return *server_;
}

size_t Cna_Test::count_line(ACE_Log_Priority p, const std::string& text) const
{
  size_t n = 0;
  for (const testbed::Log_Line& l : log_.lines())
    if (l.priority == p && l.text == text)
      ++n;
  return n;
}

bool Cna_Test::check_failed(const std::string& what) const
{
  for (const testbed::Log_Line& l : log_.lines())
    if (l.priority == LM_EMERGENCY && l.text.rfind("Unexpected error in ", 0) == 0 &&
        l.text.find(", " + what + ":\n") != std::string::npos)
      return true;
  return false;
}

std::string Cna_Test::all_log_text() const
{
  std::string out;
  for (const testbed::Log_Line& l : log_.lines())
    out += l.text;
  return out;
}

} // namespace cna_test
