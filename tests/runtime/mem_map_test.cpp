/*
 * Tests VM_Progress_Info_Handle, which opens a progress record file per job id and VM name below a
 * scratch root and maps it shared, so a job and its servants see one record. Tests cover creation
 * with its file and directory modes, the record's byte layout, reset and close-on-exec. They also
 * cover refusal of missing, short, unallocatable or planted files, and of names that are not
 * plain. Failures are checked through captured log text, which must name the record's full path.
 */
#include "backup/fusioncompute/agent/common/vm_progress_info.h"
#include "scratch_root.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/fixtures/planted_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using fusioncompute::VM_Progress_Info;
using fusioncompute::VM_Progress_Info_Handle;

// Fixed directory, appended to the scratch root, where records are expected.
const char kDir[] = "/var/opt/varnel/orbane3/agent/act/fusioncompute";

// Cuts a log text down to its first line.
std::string first_line(const std::string& text)
{
  return text.substr(0, text.find('\n'));
}

std::vector<unsigned char> file_bytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

class Mem_Map : public testing::Test {
protected:
  std::string path_of(const char* id, const char* vm) const
  {
    // Expected full path: scratch root, fixed directory, then id and VM name as two levels.
    return root_.dir() + kDir + "/" + id + "/" + vm;
  }

  // The fixture is built afresh for each test, so each test gets its own root.
  runtime_test::Scratch_Root root_;
};

TEST_F(Mem_Map, the_job_creates_the_file_and_a_servant_shares_the_record)
{
  VM_Progress_Info_Handle job;
  // Arguments after the names: create the file, set close-on-exec, and the mode for a created
  // directory, 0750, checked below.
  ASSERT_EQ(job.open("job-1", "vm-1", true, true, 0750), 0);
  ASSERT_TRUE(job);
  // reset puts every field in a known state before the job writes its values.
  job->reset();
  job->total_size = 1000;
  job->state = VM_Job_Progress::STATE_RUNNING;

  struct stat st {};
  ASSERT_EQ(::stat(path_of("job-1", "vm-1").c_str(), &st), 0);
  // The file is 4096 bytes though the record uses 40, and gets mode 0640 independent of the 0750
  // passed for the directory.
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((root_.dir() + kDir + "/job-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  VM_Progress_Info_Handle servant;
  // false: a servant opens the existing file without creating it and reads the job's values.
  ASSERT_EQ(servant.open("job-1", "vm-1", false, true, 0750), 0);
  EXPECT_EQ(servant->total_size, 1000u);
  EXPECT_EQ(servant->state, VM_Job_Progress::STATE_RUNNING);
  servant->processed_size = 600;
  EXPECT_EQ(job->processed_size, 600u);  // shared mapping: seen at once

  // Closing one handle leaves the other mapping usable, and closing both leaves the file in place.
  job.close();
  EXPECT_FALSE(job);
  EXPECT_TRUE(servant);
  servant.close();
  EXPECT_EQ(::stat(path_of("job-1", "vm-1").c_str(), &st), 0);  // the file stays
}

TEST_F(Mem_Map, the_record_is_40_little_endian_bytes_at_fixed_offsets)
{
  {
    VM_Progress_Info_Handle h;
    ASSERT_EQ(h.open("job", "vm", true, true, 0750), 0);
    h->reset();
    h->total_size = 0x0102030405060708ULL;
    h->processed_size = 0x1112131415161718ULL;
    h->total_volume = 0x21222324;
    h->processed_volume = -2;
    h->state = VM_Job_Progress::STATE_FAILED;
    h->start_time = 0x31323334;
    h->end_time = 0x41424344;
  }
  // The handle's scope has ended, so these bytes are read back from the file itself. Its first 40
  // bytes must equal this table.
  const std::vector<unsigned char> golden = {
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // total_size
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // processed_size
      0x24, 0x23, 0x22, 0x21,                          // total_volume
      0xfe, 0xff, 0xff, 0xff,                          // processed_volume -2
      0x03, 0x00, 0x00, 0x00,                          // state failed
      0x34, 0x33, 0x32, 0x31,                          // start_time
      0x44, 0x43, 0x42, 0x41,                          // end_time
      0x00, 0x00, 0x00, 0x00,                          // padding, untouched
  };
  const std::vector<unsigned char> bytes = file_bytes(path_of("job", "vm"));
  ASSERT_EQ(bytes.size(), 4096u);
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 40), golden);
  // Everything after the record must still be zero.
  EXPECT_TRUE(std::all_of(bytes.begin() + 40, bytes.end(), [](unsigned char b) { return b == 0; }));
}

TEST_F(Mem_Map, reset_zeroes_the_fields_and_leaves_the_padding)
{
  VM_Progress_Info_Handle h;
  ASSERT_EQ(h.open("job", "vm", true, true, 0750), 0);
  // Filling all 40 bytes with 0xAA makes reset's effect visible byte by byte: the first 36 must
  // become zero, and the last 4 must keep 0xAA.
  std::memset(h.get(), 0xAA, 40);
  h->reset();
  const unsigned char* const raw = reinterpret_cast<const unsigned char*>(h.get());
  EXPECT_TRUE(std::all_of(raw, raw + 36, [](unsigned char b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(raw + 36, raw + 40, [](unsigned char b) { return b == 0xAA; }));
  EXPECT_EQ(h->state, VM_Job_Progress::STATE_PENDING);
}

TEST_F(Mem_Map, the_descriptor_is_close_on_exec_only_when_asked)
{
  for (const bool cloexec : {true, false}) {
    VM_Progress_Info_Handle h;
    ASSERT_EQ(h.open("job", "vm", true, cloexec, 0750), 0);
    // F_GETFD reads the descriptor flags, where FD_CLOEXEC must match the request.
    const int flags = ::fcntl(h.handle(), F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_EQ((flags & FD_CLOEXEC) != 0, cloexec);
  }
}

TEST_F(Mem_Map, a_missing_or_too_short_file_fails_with_its_full_path)
{
  testbed::Log_Capture log;
  VM_Progress_Info_Handle h;
  // Without create, a missing file fails, and the log names its full path with strerror(ENOENT).
  EXPECT_EQ(h.open("job", "vm", false, true, 0750), -1);
  EXPECT_FALSE(h);
  const std::string missing = "Failed to open the memory-mapped record '" + path_of("job", "vm") +
                              "': " + std::strerror(ENOENT) + ".\n";
  EXPECT_TRUE(log.contains(LM_ERROR, missing)) << missing;

  // A file shorter than the record would fault on first use instead of failing here.
  const Path_Conf dir(fusioncompute::VM_Progress_Info_Conf::prefix, "job", true, "short", 0750);
  { std::ofstream(dir.str()) << "0123456789"; }
  log.clear();
  // The 10-byte file is refused with errno EINVAL, logged under the record's full path.
  EXPECT_EQ(h.open("job", "short", false, true, 0750), -1);
  EXPECT_FALSE(h);
  const std::string short_text = "Failed to memory map " + path_of("job", "short") + ", errno=" +
                                 std::to_string(EINVAL) + ", " + std::strerror(EINVAL) + "\n";
  EXPECT_TRUE(log.contains(LM_ERROR, short_text)) << short_text;
}

// A full state disk: the record is refused when it is opened, with its reason, rather than the
// process dying at its first write to a page without a block. Also a servant's open of a file an
// older version left with holes.
TEST_F(Mem_Map, a_record_without_room_is_refused_before_it_is_mapped)
{
  // Truncating an empty file to 4096 bytes gives the size without writing data, leaving holes.
  const std::string holed =
      Path_Conf(fusioncompute::VM_Progress_Info_Conf::prefix, "job-full", true, "holed", 0750).str();
  { std::ofstream(holed.c_str()); }
  ASSERT_EQ(::truncate(holed.c_str(), 4096), 0);
  // Clears the variable on every exit from the test, including a failed ASSERT, so later tests run
  // without the fault.
  struct Unset {
    ~Unset() { ::unsetenv("FC_TEST_STATE_FAULT"); }
  } unset;
  // With this setting, both opens are expected to fail with ENOSPC before any mapping.
  ASSERT_EQ(::setenv("FC_TEST_STATE_FAULT", "allocate=ENOSPC,count=0", 1), 0);
  testbed::Log_Capture log;
  // Covers both paths: a new file created by the open, and the holed file opened by a servant.
  for (const auto& open : {std::make_pair("new", true), std::make_pair("holed", false)}) {
    SCOPED_TRACE(open.first);
    VM_Progress_Info_Handle h;
    EXPECT_EQ(h.open("job-full", open.first, open.second, true, 0750), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(h);
    const std::string line = "Failed to make room for the memory-mapped record " +
                             path_of("job-full", open.first) + ": " + std::strerror(ENOSPC);
    EXPECT_TRUE(log.contains(LM_ERROR, line)) << line;
  }
  ::unsetenv("FC_TEST_STATE_FAULT");
  // With the fault cleared, a servant open succeeds and fills the holes. st_blocks counts 512-byte
  // units, so at least 4096 bytes must be allocated.
  VM_Progress_Info_Handle h;
  ASSERT_EQ(h.open("job-full", "holed", false, true, 0750), 0);
  struct stat st {};
  ASSERT_EQ(::stat(holed.c_str(), &st), 0);
  EXPECT_GE(st.st_blocks * 512, 4096) << "the holes got their blocks";
}

// Something else planted at a record's name: refused by name, and the file a link points at is
// left as it was (the mapping would grow it to the record's size and write the record there).
TEST_F(Mem_Map, only_a_plain_file_of_its_own_is_mapped)
{
  // The target a planted link would reach; its bytes must match the planted ones after each
  // refused open.
  const std::string outside = root_.dir() + "/outside";
  // The job directory must be valid before entries are planted in it.
  ASSERT_TRUE(Path_Conf(fusioncompute::VM_Progress_Info_Conf::prefix, "job", true, 0750).valid());
  int n = 0;
  for (const testbed::Planted& p : testbed::planted_cases()) {
    SCOPED_TRACE(p.name);
    // A fresh VM name per case keeps one planted entry from affecting the next.
    const std::string vm = "vm-planted-" + std::to_string(++n);
    const std::string at = path_of("job", vm.c_str());
    ASSERT_TRUE(testbed::plant(p.kind, at, outside));
    testbed::Log_Capture log;
    VM_Progress_Info_Handle h;
    EXPECT_EQ(h.open("job", vm.c_str(), true, true, 0750), -1);
    EXPECT_FALSE(h);
    // The log names the path and the case's own reason for refusing it.
    EXPECT_TRUE(log.contains(LM_ERROR, "'" + at + "': it " + p.reason));
    EXPECT_EQ(testbed::file_bytes(outside), testbed::planted_outside_bytes(p.kind));
  }
}

TEST_F(Mem_Map, names_that_are_not_plain_refuse_the_open_and_create_nothing)
{
  struct Case {
    const char* id;
    const char* basename;
    const char* tail;  // the message after "Unexpected error in <file>:<line>, "
  };
  // Null or empty names, "." and "..", and anything holding '/' are refused with an emergency
  // message. Each row gives the text expected after the location prefix.
  const std::vector<Case> cases = {
      {nullptr, "vm", "id is NULL or \"\":"},
      {"", "vm", "id is NULL or \"\":"},
      {"job", nullptr, "basename is NULL or \"\":"},
      {"job", "", "basename is NULL or \"\":"},
      {".", "vm", "is_safe_path_name(id) is false:"},
      {"..", "vm", "is_safe_path_name(id) is false:"},
      {"../../../../../../tmp", "vm", "is_safe_path_name(id) is false:"},
      {"a/b", "vm", "is_safe_path_name(id) is false:"},
      {"job", ".", "is_safe_path_name(basename) is false:"},
      {"job", "..", "is_safe_path_name(basename) is false:"},
      {"job", "../../../escape", "is_safe_path_name(basename) is false:"},
      {"job", "/etc/passwd", "is_safe_path_name(basename) is false:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << (c.id ? c.id : "(null)") << ", basename "
                                    << (c.basename ? c.basename : "(null)"));
    testbed::Log_Capture log;
    VM_Progress_Info_Handle h;
    EXPECT_EQ(h.open(c.id, c.basename, true, true, 0750), -1);
    EXPECT_FALSE(h);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LM_EMERGENCY);
    const std::string line = first_line(lines[0].text);
    EXPECT_EQ(line.rfind("Unexpected error in ", 0), 0u) << line;
    EXPECT_NE(line.find("mem_map_handle.h:"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.find(", ") + 2), c.tail);
    // Nothing is created below the scratch root for any refused name.
    EXPECT_TRUE(root_.tree().empty());
  }
}

} // namespace
