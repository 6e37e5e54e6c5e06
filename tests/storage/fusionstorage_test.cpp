// The FusionStorage wrappers against the VBS fake over sparse files: attach and detach, names
// that are refused before the tool runs, device paths that are refused after it ran, time-outs,
// changed blocks between real snapshots, and bitmaps turned into extents.
#include "platform/fusionstorage/change_blocks.h"
#include "platform/fusionstorage/names.h"
#include "platform/fusionstorage/run_program.h"
#include "platform/fusionstorage/vbs_cli_wrapper.h"
#include "testbed/fixtures/log_capture.h"
#include "tests/storage/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fusionstorage::Change_Block_Querier;
using fusionstorage::VBS_CLI_Wrapper;
using fusionstorage::VBS_Settings;
using storage_test::Temp_Dir;

constexpr unsigned long long MiB = 1ull << 20;

// Each test gets a fresh temporary folder. It serves both as the fake's root (VBS_FAKE_ROOT) and
// as the folder where devices are allowed.
class VBS : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The fake's binary is found under the build tree named by FC_BINARY_DIR.
    const char* bin = std::getenv("FC_BINARY_DIR");
    ASSERT_NE(nullptr, bin) << "FC_BINARY_DIR is not set (run the test through ctest)";
    settings_.cli_path = std::string(bin) + "/testbed/vbs_fake/vbs_fake";
    settings_.device_folder = dir_.path();
    settings_.timeout = std::chrono::seconds(20);
    // The test checks the fake is executable before any test relies on it.
    ASSERT_EQ(0, access(settings_.cli_path.c_str(), X_OK)) << settings_.cli_path;
    setenv("VBS_FAKE_ROOT", dir_.path().c_str(), 1);
    // A fault left in the environment would change how the fake answers, so each test starts
    // without one.
    unsetenv("VBS_FAKE_FAULT");
  }
  void TearDown() override
  {
    unsetenv("VBS_FAKE_ROOT");
    unsetenv("VBS_FAKE_FAULT");
  }

  // Runs the fake directly, as a test's own setup step.
  void fake(const std::vector<std::string>& args)
  {
    // The fake is run directly, bypassing the wrapper's name checks, to set up volumes and
    // snapshots.
    const fusionstorage::Program_Result r =
        fusionstorage::run_program(settings_.cli_path, args, std::chrono::seconds(20));
    ASSERT_EQ(0, r.exit_code) << r.err;
  }

  void write_volume(const std::string& vol, unsigned long long off, const std::string& bytes)
  {
    // The volume's backing file is opened without O_CREAT or O_TRUNC. The volume must already
    // exist, and the write leaves the rest of its contents as they were.
    const int fd = open((dir_.path() + "/volumes/" + vol + ".img").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(off)));
    close(fd);
  }

  std::string calls() const
  {
    // A missing log reads as an empty string, which the name-refusal test relies on.
    std::ifstream f(dir_.path() + "/calls.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string script(const std::string& name, const std::string& body)
  {
    const std::string p = dir_.path() + "/" + name;
    // The script is written through a temporary stream, so the file is flushed and closed before
    // chmod makes it executable.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0750);
    return p;
  }

  Temp_Dir dir_;
  VBS_Settings settings_;
};

TEST_F(VBS, attach_gives_a_readable_device_and_detach_releases_it)
{
  fake({"create", "--name", "vol-1", "--size", std::to_string(8 * MiB)});
  // The snapshot holds "snapshot bytes" at 3 MiB, and the volume is then overwritten there with 14
  // other bytes. Reading the old text shows the device is the snapshot, not the live volume.
  write_volume("vol-1", 3 * MiB, "snapshot bytes");
  fake({"snapshot", "--volume", "vol-1", "--name", "snap-1"});
  write_volume("vol-1", 3 * MiB, "changed later!");
  {
    VBS_CLI_Wrapper w({"snap-1"}, 1, settings_);
    ASSERT_TRUE(w.attach()) << w.error_text();
    EXPECT_EQ(dir_.path() + "/snapshots/snap-1.img", w.dev_addr());
    std::ifstream dev(w.dev_addr(), std::ios::binary);
    dev.seekg(static_cast<std::streamoff>(3 * MiB));
    std::string got(14, '\0');
    dev.read(&got[0], 14);
    EXPECT_EQ("snapshot bytes", got);
    EXPECT_TRUE(w.detach());
    EXPECT_FALSE(w.attached());
    // Detaching with nothing attached still returns true.
    EXPECT_TRUE(w.detach());  // nothing attached
  }
  EXPECT_NE(std::string::npos, calls().find("attach\t--name\tsnap-1\n"));
  EXPECT_NE(std::string::npos, calls().find("detach\t--name\tsnap-1\n"));
}

TEST_F(VBS, candidates_are_tried_in_order_and_an_attached_wrapper_detaches_when_it_goes)
{
  fake({"create", "--name", "0f2e7c1a9b", "--size", std::to_string(MiB)});
  {
    // The first candidate does not exist, so attach moves on to the second. The call log shows the
    // first was still tried.
    VBS_CLI_Wrapper w({"0f2e-7c1a-9b", "0f2e7c1a9b"}, 1, settings_);
    ASSERT_TRUE(w.attach()) << w.error_text();
    EXPECT_EQ("0f2e7c1a9b", w.attached_name());
  }
  EXPECT_NE(std::string::npos, calls().find("attach\t--name\t0f2e-7c1a-9b\n"));
  // Leaving the scope above destroyed the attached wrapper, which detached the name that had
  // worked.
  EXPECT_NE(std::string::npos, calls().find("detach\t--name\t0f2e7c1a9b\n"));
  VBS_CLI_Wrapper none({"no-such-volume"}, 1, settings_);
  EXPECT_FALSE(none.attach());
  EXPECT_FALSE(none.attached());
}

TEST_F(VBS, names_that_would_change_the_command_never_reach_the_tool)
{
  testbed::Log_Capture log;
  // The refused names include leading dashes, spaces, shell characters, path parts, an empty name,
  // a leading dot, a newline, a quote and 129 characters.
  const std::string refused[] = {"--help", "-n",     "a b",      "vol;reboot", "$(id)",
                                 "`id`",   "../vol", "a/b",      "",           ".hidden",
                                 "x\ny",   "vol'",   std::string(129, 'a')};
  for (const std::string& name : refused) {
    VBS_CLI_Wrapper w(std::vector<std::string>{name}, 3, settings_);
    EXPECT_FALSE(w.attach()) << name;
  }
  // The fake logs every call it gets, so an empty log means no refused name reached it.
  EXPECT_EQ("", calls());
  EXPECT_TRUE(log.contains(LM_ERROR, "Refused to pass the FusionStorage volume name '--help'"));
  for (const char* ok : {"vol-1", "snapshot_2.b", "0A9f"})
    EXPECT_TRUE(fusionstorage::is_safe_volume_name(ok)) << ok;
}

TEST_F(VBS, device_paths_outside_the_allowed_folder_are_refused)
{
  fake({"create", "--name", "vol-1", "--size", std::to_string(MiB)});
  // inside.img is a regular file inside the allowed folder and is the only case accepted.
  std::ofstream(dir_.path() + "/inside.img") << "x";
  mkdir((dir_.path() + "/sub").c_str(), 0750);
  // The link lies inside the folder but points outside it.
  symlink("/etc/passwd", (dir_.path() + "/sub/link").c_str());
  struct Case {
    std::string device;
    bool ok;
  } cases[] = {
      {"/etc/passwd", false},
      {dir_.path() + "/../" + dir_.path().substr(dir_.path().rfind('/') + 1) + "/inside.img", false},
      {"relative/path.img", false},
      {"", false},
      {dir_.path() + "/sub/link", false},  // a link leading out
      {dir_.path() + "/sub", false},       // a folder
      {dir_.path() + "/missing.img", false},
      {dir_.path() + "/inside.img", true},
  };
  testbed::Log_Capture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    // With device=<path> set, the fake reports that path as the attached device.
    setenv("VBS_FAKE_FAULT", ("device=" + c.device).c_str(), 1);
    VBS_CLI_Wrapper w({"vol-1"}, 1, settings_);
    EXPECT_EQ(c.ok, w.attach()) << w.error_text();
    EXPECT_EQ(c.ok, w.attached());
    // A refused device leaves dev_addr empty.
    EXPECT_EQ(c.ok ? c.device : std::string(), w.dev_addr());
  }
  // A refused device is detached again at once.
  EXPECT_NE(std::string::npos, calls().find("detach\t--name\tvol-1\n"));
  // Without an allowed folder only block devices pass.
  unsetenv("VBS_FAKE_FAULT");
  VBS_Settings strict = settings_;
  // With no allowed folder and no fault set, the device the fake reports is refused as not a block
  // device.
  strict.device_folder.clear();
  VBS_CLI_Wrapper w({"vol-1"}, 1, strict);
  EXPECT_FALSE(w.attach());
  EXPECT_NE(std::string::npos, w.error_text().find("is not a block device"));
}

TEST_F(VBS, a_hanging_or_failing_tool_fails_the_call)
{
  fake({"create", "--name", "vol-1", "--size", std::to_string(MiB)});
  testbed::Log_Capture log;
  setenv("VBS_FAKE_FAULT", "hang", 1);
  VBS_Settings quick = settings_;
  // The short time-out appears in the message in milliseconds.
  quick.timeout = std::chrono::milliseconds(300);
  const auto t0 = std::chrono::steady_clock::now();
  VBS_CLI_Wrapper hung({"vol-1"}, 2, quick);
  EXPECT_FALSE(hung.attach());
  // The 60 s bound only catches a call that never returns. It is far above the 300 ms time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60))
      << "hang: the attach of a hung VBS command did not end";
  EXPECT_NE(std::string::npos, hung.error_text().find("did not finish within 300 ms"));

  // The fake exits with code 1 and prints "injected failure". Both must appear in error_text.
  setenv("VBS_FAKE_FAULT", "fail", 1);
  VBS_CLI_Wrapper failing({"vol-1"}, 1, settings_);
  EXPECT_FALSE(failing.attach());
  EXPECT_NE(std::string::npos, failing.error_text().find("exit code 1"));
  EXPECT_NE(std::string::npos, failing.error_text().find("injected failure"));

  VBS_Settings missing = settings_;
  missing.cli_path = dir_.path() + "/no-such-tool";
  VBS_CLI_Wrapper absent({"vol-1"}, 1, missing);
  EXPECT_FALSE(absent.attach());
  EXPECT_NE(std::string::npos, absent.error_text().find("cannot run"));
  // A relative tool path is refused as well.
  missing.cli_path = "relative/vbs_cli";
  VBS_CLI_Wrapper relative({"vol-1"}, 1, missing);
  EXPECT_FALSE(relative.attach());
}

TEST_F(VBS, changed_blocks_are_those_written_between_snapshots)
{
  const unsigned long long size = 32 * MiB;
  // With 1 MiB blocks, block n covers bytes n MiB up to (n + 1) MiB.
  fake({"create", "--name", "vol-1", "--size", std::to_string(size), "--block-size",
        std::to_string(MiB)});
  write_volume("vol-1", 0, "boot");
  // The 2 MiB of 'a' start at 5 MiB + 10 and end at 7 MiB + 10, touching blocks 5, 6 and 7, which
  // gives the extent {5, 3}.
  write_volume("vol-1", 5 * MiB + 10, std::string(2 * MiB, 'a'));  // blocks 5, 6, 7
  fake({"snapshot", "--volume", "vol-1", "--name", "s1"});
  write_volume("vol-1", 6 * MiB, "b");                               // block 6
  // The first byte is the last one of block 19 and the second the first one of block 20, which
  // gives {19, 2}.
  write_volume("vol-1", 20 * MiB - 1, "cc");                         // blocks 19, 20
  fake({"snapshot", "--volume", "vol-1", "--name", "s2"});
  write_volume("vol-1", 30 * MiB, "d");                              // block 30
  write_volume("vol-1", 0, "boot");                                  // same bytes: no change
  fake({"snapshot", "--volume", "vol-1", "--name", "s3"});

  Change_Block_Querier q(60, settings_);
  const fusionstorage::VolumeInfo vol{"vol-1", size};
  struct Case {
    const char* snap;
    const char* base;
    // Extents are in blocks, as a start block and a block count.
    Blocks want;
  } cases[] = {
      {"s1", "", {{0, 1}, {5, 3}}},
      {"s2", "s1", {{6, 1}, {19, 2}}},
      {"s3", "s2", {{30, 1}}},
      {"s3", "s1", {{6, 1}, {19, 2}, {30, 1}}},
      {"s3", "", {{0, 1}, {5, 3}, {19, 2}, {30, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.snap) + " since " + c.base);
    // Starting with {99, 1} checks that the query appends and returns only the number of extents
    // it added.
    Blocks got = {{99, 1}};  // appended to
    std::size_t bs = 0;
    ASSERT_EQ(static_cast<int>(c.want.size()),
              q.query_dsware("10.0.0.1", "cna-1", vol, c.snap, c.base, got, bs, "auto", nullptr, false));
    // bs receives the volume's block size.
    EXPECT_EQ(MiB, bs);
    Blocks want = {{99, 1}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(want, got);
  }
  // A deleted snapshot hands its journal on: s3 since s1 still holds s2's changes.
  fake({"delete", "--name", "s2"});
  Blocks got;
  std::size_t bs = 0;
  ASSERT_EQ(3, q.query_dsware("10.0.0.1", "cna-1", vol, "s3", "s1", got, bs, "auto", nullptr, false));
  EXPECT_EQ((Blocks{{6, 1}, {19, 2}, {30, 1}}), got);
}

TEST_F(VBS, bad_queries_and_bad_answers_fail)
{
  fake({"create", "--name", "vol-1", "--size", std::to_string(16 * MiB)});
  fake({"snapshot", "--volume", "vol-1", "--name", "s1"});
  Change_Block_Querier q(60, settings_);
  const fusionstorage::VolumeInfo vol{"vol-1", 16 * MiB};
  testbed::Log_Capture log;
  Blocks b;
  std::size_t bs = 0;
  struct Case {
    const char* ip;
    const char* host;
    const char* snap;
    const char* base;
    const char* method;
  } refused[] = {{"-x", "h", "s1", "", "auto"},       {"1.2.3.4", "h h", "s1", "", "auto"},
                 {"1.2.3.4", "h", "--snapshot", "", "auto"}, {"1.2.3.4", "h", "s1", "s;x", "auto"},
                 {"1.2.3.4", "h", "s1", "", "auto --x"}};
  for (const Case& c : refused)
    EXPECT_EQ(-1, q.query_dsware(c.ip, c.host, vol, c.snap, c.base, b, bs, c.method, nullptr, false));
  // None of the refused queries ran querydiff.
  EXPECT_EQ(std::string::npos, calls().find("querydiff"));

  // The volume size given is 4 MiB, but the volume was created with 16 MiB.
  EXPECT_EQ(-1, q.query_dsware("1.2.3.4", "h", {"vol-1", 4 * MiB}, "s1", "", b, bs, "auto", nullptr, false));
  // A snapshot compared with itself is refused.
  EXPECT_EQ(-1, q.query_dsware("1.2.3.4", "h", vol, "s1", "s1", b, bs, "auto", nullptr, false));
  setenv("VBS_FAKE_FAULT", "garbage", 1);
  EXPECT_EQ(-1, q.query_dsware("1.2.3.4", "h", vol, "s1", "", b, bs, "auto", nullptr, false));
  unsetenv("VBS_FAKE_FAULT");
  struct Answer {
    const char* text;
    int want;
  } answers[] = {
      {"block_size=1048576\\n0 16", 1},
      {"block_size=1048576\\n10 7", -1},  // past the volume's end
      {"block_size=1048576\\n3 0", -1},
      {"block_size=0\\n0 1", -1},
      {"0 1", -1},
      {"block_size=1048576\\n18446744073709551615 2", -1},
  };
  for (const Answer& a : answers) {
    // The C++ "\\n" reaches the shell as \n, which printf turns into a newline. This splits the
    // header from the extent line.
    const fusionstorage::Dsware_Config cfg{script("answer.sh", std::string("printf '") + a.text + "\\n'")};
    Blocks got;
    EXPECT_EQ(a.want, q.query_dsware("1.2.3.4", "h", vol, "s1", "", got, bs, "auto", &cfg, false))
        << a.text;
    // A rejected answer must leave nothing appended.
    if (a.want < 0) {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST(Run_Program, arguments_pass_unchanged_and_output_is_bounded)
{
  Temp_Dir dir;
  const std::string p = dir.path() + "/args.sh";
  // The script prints each argument in brackets, then 10,000,000 zero bytes to stderr.
  std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
                      "head -c 10000000 /dev/zero >&2\n";
  chmod(p.c_str(), 0750);
  const fusionstorage::Program_Result r = fusionstorage::run_program(
      p, {"a b", "$(id)", "x;y", "", "--z"}, std::chrono::seconds(20));
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(0, r.exit_code);
  // Spaces, shell characters, an empty argument and a leading dash all arrive unchanged, with no
  // shell interpreting them.
  EXPECT_EQ("[a b][$(id)][x;y][][--z]", r.out);
  // Stderr is cut to exactly max_program_output bytes.
  EXPECT_EQ(fusionstorage::max_program_output, r.err.size());
}

TEST(Change_Blocks_Gen, runs_of_set_bits_become_extents)
{
  struct Case {
    std::string bytes;
    bool lsb;
    Blocks want;
  } cases[] = {
      {"", true, {}},
      {std::string("\x00\x00", 2), true, {}},
      {"\x18", true, {{3, 2}}},                     // bits 3 and 4
      {"\x18", false, {{3, 2}}},                    // 0b00011000 read from the top: bits 3, 4
      {"\x01", false, {{7, 1}}},
      {"\x80\x01", true, {{7, 2}}},                 // a run across two bytes
      {"\xff\xff", true, {{0, 16}}},
      {std::string("\x05\x00\xa0", 3), true, {{0, 1}, {2, 1}, {21, 1}, {23, 1}}},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.bytes);
    // The preloaded extent checks that extents are appended and that the count returned covers
    // only the new ones.
    Blocks got = {{1000, 1}};
    EXPECT_EQ(static_cast<int>(c.want.size()),
              fusionstorage::change_blocks_gen(in, c.bytes.size(), c.lsb, got));
    Blocks want = {{1000, 1}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(want, got);
  }
  std::istringstream short_stream("\x01");
  Blocks b;
  // The stream holds one byte but two are asked for, so the call fails.
  EXPECT_EQ(-1, fusionstorage::change_blocks_gen(short_stream, 2, true, b));
}

} // namespace
