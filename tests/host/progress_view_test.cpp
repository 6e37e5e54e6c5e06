// What `agent_host run-job` shows of a job's VMs: the progress file's record as the servants
// write it (golden bytes from the documented layout), the live lines only on a terminal, log
// lines kept above them, and the table at the end with why a failed job failed.
#include "host/core/progress_view.h"
#include "host/core/stderr_relay.h"
#include "platform/job/job_event_handler.h"
#include "platform/job/write_job_alert.h"
#include "platform/runtime/path_conf.h"
#include "testbed/fixtures/scratch_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

::testing::Environment* const scratch_root =
    ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);

// A concrete Job built from a definition, with nothing overridden, so the view can be driven
// without a real backup.
class Bare_Job : public Job {
public:
  using Job::Job;
};

// Builds a backup job whose definition id and name are both id. The id also names the folder that
// write_progress fills, so each test uses an id of its own. The false flag makes the pointer adopt
// the new job without adding a reference.
ACE_Intrusive_Auto_Ptr<Job> make_job(const std::string& id)
{
  auto def = std::make_shared<Job_Definition>();
  def->id(id);
  def->name(id);
  def->type(JOB_DEFINITION_BACKUP);
  return ACE_Intrusive_Auto_Ptr<Job>(new Bare_Job(def), false);
}

// total 3 GiB, processed 1 GiB + 5, 4 disks, 2 done, running, start 1000, end 0.
const unsigned char golden[40] = {
    0x00, 0x00, 0x00, 0xc0, 0x00, 0x00, 0x00, 0x00,  // total_size
    0x05, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00,  // processed_size
    0x04, 0x00, 0x00, 0x00,                          // total_volume
    0x02, 0x00, 0x00, 0x00,                          // processed_volume
    0x01, 0x00, 0x00, 0x00,                          // state
    0xe8, 0x03, 0x00, 0x00,                          // start_time
    0x00, 0x00, 0x00, 0x00,                          // end_time
    0x00, 0x00, 0x00, 0x00};                         // retry_at: nothing waits

// Writes n bytes as the progress file of VM uuid in job def_id, creating the folders and
// truncating any earlier file. This lets a test rewrite one VM's record between polls, or write a
// record shorter than 40 bytes.
std::string write_progress(const std::string& def_id, const std::string& uuid,
                           const unsigned char* bytes, std::size_t n)
{
  const std::string dir =
      expand_fixed_path("/var/opt/varnel/orbane3/$COMPONENT/act/fusioncompute") + "/" + def_id;
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + uuid;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes),
                                              static_cast<std::streamsize>(n));
  return path;
}

// Flushes first, so bytes the view still buffers reach the tmpfile, then rewinds, so reading
// starts from its first byte.
std::string read_all(std::FILE* f)
{
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  return out;
}

TEST(Progress_View, reads_the_record_as_laid_out)
{
  const std::string path = write_progress("golden", "vm-1", golden, sizeof golden);
  Progress_View::Record r;
  ASSERT_TRUE(Progress_View::read_record(path, r));
  EXPECT_EQ(r.total_size, 3ull << 30);
  EXPECT_EQ(r.processed_size, (1ull << 30) + 5);
  EXPECT_EQ(r.total_volume, 4);
  EXPECT_EQ(r.processed_volume, 2);
  EXPECT_EQ(r.state, 1);
  EXPECT_EQ(r.start_time, 1000);
  EXPECT_EQ(r.end_time, 0);
  EXPECT_EQ(r.retry_at, 0);

  // A 39-byte file, one byte short of the record, must be refused rather than read in part. A
  // missing file is refused as well.
  const std::string short_path = write_progress("golden", "vm-short", golden, 39);
  EXPECT_FALSE(Progress_View::read_record(short_path, r));
  EXPECT_FALSE(Progress_View::read_record(path + "-missing", r));
}

TEST(Progress_View, live_lines_only_on_a_terminal_and_a_table_at_the_end)
{
  ACE_Intrusive_Auto_Ptr<Job> job = make_job("view-1");
  write_progress("view-1", "u-1", golden, sizeof golden);
  std::vector<VM_Job_Progress> vms(2);
  vms[0].uuid = "u-1";
  vms[0].name = "vm-one";
  vms[1].uuid = "u-2";
  vms[1].name = "vm-two";
  // Registers both VMs with the job, running and not final. Only u-1 has a progress file, so u-2
  // has no record and must show as pending.
  Job_Event_Handler(*job).handle_vm_progress(vms, JOB_STATE_RUNNING, false);

  // Both views get the same state. Off a terminal, poll writes nothing at all, because the live
  // lines are drawn only on a terminal.
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "terminal" : "not a terminal");
    std::FILE* const out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    Progress_View view(*job, out, live);
    view.poll();
    const std::string text = read_all(out);
    if (!live) {
      EXPECT_TRUE(text.empty()) << text;
    } else {
      EXPECT_NE(text.find("vm-one"), std::string::npos) << text;
      EXPECT_NE(text.find("running"), std::string::npos);
      // Built from the golden record: the processed size of 1 GiB plus 5 bytes, shown to one
      // decimal, out of a 3 GiB total.
      EXPECT_NE(text.find("1.0 GiB of 3.0 GiB"), std::string::npos) << text;
      EXPECT_NE(text.find("vm-two"), std::string::npos);
      EXPECT_NE(text.find("pending"), std::string::npos);
    }
    std::fclose(out);
  }

  // The end: the final report and the histories the job stored.
  vms[0].state = VM_Job_Progress::STATE_COMPLETED;
  // The run goes from 1000 to 1065, which is 65 seconds, and the table must show it as 0:01:05.
  vms[0].total_bytes = 3ull << 30;
  vms[0].start_time = 1000;
  vms[0].end_time = 1065;
  vms[1].state = VM_Job_Progress::STATE_FAILED;
  Job_Event_Handler(*job).handle_vm_progress(vms, JOB_STATE_RUNNING, true);
  // The result entry the table reads for u-1: size 3 GiB, set_size 2 MiB (2 << 20) and
  // storaged_size 1 MiB (1 << 20), each of which must appear in the VM's row.
  json_spirit::Object h;
  h["uuid"] = json_spirit::Value("u-1");
  h["size"] = json_spirit::Value(static_cast<std::int64_t>(3ll << 30));
  h["set_size"] = json_spirit::Value(static_cast<std::int64_t>(2ll << 20));
  h["storaged_size"] = json_spirit::Value(static_cast<std::int64_t>(1ll << 20));
  h["succeed"] = json_spirit::Value(true);
  job->set_result("fusioncompute", json_spirit::Value(json_spirit::Array{json_spirit::Value(h)}));
  std::FILE* const out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // finish off a terminal prints only the table, so the check below requires the output to contain
  // no ESC byte.
  Progress_View(*job, out, false).finish();
  const std::string table = read_all(out);
  std::fclose(out);
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << "no redraws off a terminal";
  EXPECT_NE(table.find("vm-one"), std::string::npos) << table;
  // Cuts out the vm-one row, from its name to the next line break, so that the checks cannot match
  // text in another row.
  const std::string one = table.substr(table.find("vm-one"), table.find('\n', table.find("vm-one")) - table.find("vm-one"));
  EXPECT_NE(one.find("succeeded"), std::string::npos) << one;
  EXPECT_NE(one.find("3.0 GiB"), std::string::npos) << one;
  EXPECT_NE(one.find("2.0 MiB"), std::string::npos) << one;
  EXPECT_NE(one.find("1.0 MiB"), std::string::npos) << one;
  EXPECT_NE(one.find("0:01:05"), std::string::npos) << one;
  // vm-two is the last VM, so its piece runs from its name to the end of the table.
  const std::string two = table.substr(table.find("vm-two"));
  EXPECT_NE(two.find("failed"), std::string::npos) << two;
}

TEST(Progress_View, a_vm_whose_retry_waits_shows_it)
{
  ACE_Intrusive_Auto_Ptr<Job> job = make_job("view-wait");
  std::vector<VM_Job_Progress> vms(1);
  vms[0].uuid = "u-w";
  vms[0].name = "vm-waits";
  Job_Event_Handler(*job).handle_vm_progress(vms, JOB_STATE_RUNNING, false);
  // Running with a retry ahead, running with one passed, and failed with one ahead.
  struct Case {
    unsigned char state;
    long retry_in;  // seconds from now; the record holds now + retry_in
    bool waits;
  };
  // Taken together, the cases require "waiting" only when the state is running and retry_at is
  // still later than now. The 600-second margin keeps each case clearly on one side of the clock
  // the view reads.
  const Case cases[] = {{1, 600, true}, {1, -600, false}, {3, 600, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " " + std::to_string(c.retry_in));
    unsigned char record[40];
    std::memcpy(record, golden, sizeof record);
    // With the field sizes above (8, 8, then 4 each), byte 24 starts state and bytes 36 to 39 hold
    // retry_at.
    record[24] = c.state;
    // Cut to 32 bits, the width of the field, and stored little-endian: byte i takes bits 8i to
    // 8i+7.
    const std::uint32_t at = static_cast<std::uint32_t>(std::time(nullptr) + c.retry_in);
    for (int i = 0; i < 4; ++i)
      record[36 + i] = static_cast<unsigned char>(at >> (8 * i));
    write_progress("view-wait", "u-w", record, sizeof record);
    std::FILE* const out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    Progress_View(*job, out, true).poll();
    const std::string text = read_all(out);
    std::fclose(out);
    EXPECT_EQ(text.find("waiting") != std::string::npos, c.waits) << text;
    EXPECT_EQ(text.find("waits to retry at ") != std::string::npos, c.waits) << text;
  }
}

// A VM's progress file is read below the state folder, where others may write: a FIFO there
// must not hold the live view (and with it `run-job`) for good, and a link, as the file or as
// the job's folder, is not followed to a record elsewhere.
TEST(Progress_View, a_fifo_or_link_as_a_progress_file_is_passed_by)
{
  const std::string act = expand_fixed_path("/var/opt/varnel/orbane3/$COMPONENT/act/fusioncompute");
  // A complete golden record outside the state folder. If any planted link were followed, the live
  // line would show "1.0 GiB of 3.0 GiB", which the last check forbids.
  const std::string outside = testbed::Scratch_Root_Environment::dir() + "/outside-progress";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/u-p", std::ios::binary)
      .write(reinterpret_cast<const char*>(golden), sizeof golden);
  struct Case {
    const char* what;
    std::function<bool(const std::string& folder)> plant;  // given the job's folder
  } cases[] = {
      {"a FIFO as the file",
       [](const std::string& folder) {
         std::filesystem::create_directories(folder);
         // A FIFO with no writer: opening it for reading with a blocking open would wait until a
         // writer appears.
         return ::mkfifo((folder + "/u-p").c_str(), 0640) == 0;
       }},
      {"a link as the file",
       [&](const std::string& folder) {
         std::filesystem::create_directories(folder);
         return ::symlink((outside + "/u-p").c_str(), (folder + "/u-p").c_str()) == 0;
       }},
      {"a link as the job's folder",
       [&](const std::string& folder) {
         std::filesystem::create_directories(act);
         // Here the job's folder is itself the link, so act/<id>/u-p resolves to the record in
         // outside.
         return ::symlink(outside.c_str(), folder.c_str()) == 0;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own job id and folder, so that the planted entries do not meet. n counts
    // the cases from 1.
    const std::string id = "view-planted-" + std::to_string(++n);
    ASSERT_TRUE(c.plant(act + "/" + id));
    ACE_Intrusive_Auto_Ptr<Job> job = make_job(id);
    std::vector<VM_Job_Progress> vms(1);
    vms[0].uuid = "u-p";
    vms[0].name = "vm-planted";
    vms[0].state = VM_Job_Progress::STATE_RUNNING;
    Job_Event_Handler(*job).handle_vm_progress(vms, JOB_STATE_RUNNING, false);
    std::FILE* const out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    std::promise<void> drawn;
    std::future<void> done = drawn.get_future();
    // poll runs on its own thread, so that a view stuck opening the FIFO shows up as a timeout
    // instead of hanging the test.
    std::thread view([&] {
      Progress_View(*job, out, true).poll();
      drawn.set_value();
    });
    const bool in_time = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!in_time) {
      // Release a view that waits for a writer, so that the test ends.
      const int w = ::open((act + "/" + id + "/u-p").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0)
        ::close(w);
    }
    view.join();
    EXPECT_TRUE(in_time) << "the view waited on the file";
    const std::string text = read_all(out);
    std::fclose(out);
    // The VM still gets its line, just without numbers from the planted record.
    EXPECT_NE(text.find("vm-planted"), std::string::npos) << text;
    EXPECT_EQ(text.find("1.0 GiB of 3.0 GiB"), std::string::npos) << "read a record elsewhere: " << text;
  }
}

TEST(Progress_View, a_job_without_vms_shows_nothing)
{
  // No VMs were registered for this job, so even on a terminal neither poll nor finish may write
  // anything.
  ACE_Intrusive_Auto_Ptr<Job> job = make_job("view-none");
  std::FILE* const out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  Progress_View view(*job, out, true);
  view.poll();
  view.finish();
  EXPECT_TRUE(read_all(out).empty());
  std::fclose(out);
}

} // namespace

namespace {

// The screen a terminal shows after `bytes`: the cursor moves, erases and text of the view.
std::vector<std::string> screen_of(const std::string& bytes)
{
  // Replays a few ANSI sequences. ESC [ n A moves up n rows, stopping at row 0. K cuts the row at
  // the column. J also drops every row below. CR resets the column and LF starts the next row. Any
  // other character overwrites at the column, padding with spaces. Trailing empty rows are
  // dropped.
  std::vector<std::string> rows(1);
  std::size_t row = 0, col = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t j = i + 2;
      int n = 0;
      while (j < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[j])))
        n = n * 10 + (bytes[j++] - '0');
      const char op = j < bytes.size() ? bytes[j] : '\0';
      if (op == 'A')
        row = row >= static_cast<std::size_t>(n) ? row - static_cast<std::size_t>(n) : 0;
      else if (op == 'K')
        rows[row].resize(std::min(rows[row].size(), col));
      else if (op == 'J') {
        rows[row].resize(std::min(rows[row].size(), col));
        rows.resize(row + 1);
      }
      // Skips to the sequence's final byte, and the loop's ++i steps past it. A sequence cut off
      // at the end leaves j at the size, which ends the loop. Final bytes other than A, K and J
      // are skipped with no effect.
      i = j;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      ++row;
      col = 0;
      if (rows.size() <= row)
        rows.resize(row + 1);
    } else {
      if (rows[row].size() <= col)
        rows[row].resize(col + 1, ' ');
      rows[row][col++] = c;
    }
  }
  while (!rows.empty() && rows.back().empty())
    rows.pop_back();
  return rows;
}

} // namespace

// Log lines printed between redraws stay on the screen, in order, above the progress block.
TEST(Progress_View, log_lines_stay_above_the_redrawn_block)
{
  ACE_Intrusive_Auto_Ptr<Job> job = make_job("view-log");
  std::vector<VM_Job_Progress> vms(2);
  vms[0].uuid = "u-a";
  vms[0].name = "vm-a";
  vms[1].uuid = "u-b";
  vms[1].name = "vm-b";
  Job_Event_Handler(*job).handle_vm_progress(vms, JOB_STATE_RUNNING, false);

  // One terminal for both streams, as when stdout and stderr are the same tty.
  char path[] = "/tmp/fc-terminal-XXXXXX";
  // One file stands in for the shared tty. log_fd uses O_APPEND and out is opened in "a" mode, so
  // both land at the end in the order they are written.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const int log_fd = ::open(path, O_WRONLY | O_APPEND);
  ASSERT_GE(log_fd, 0);
  std::FILE* const out = std::fopen(path, "a");
  ASSERT_NE(out, nullptr);
  {
    Progress_View view(*job, out, true);
    // Text passed to above must end up above the block on the replayed screen, in order, both
    // before the first drawing and between redraws.
    view.above("before the first drawing\n", log_fd);
    view.poll();
    view.above("line 1\nline 2\n", log_fd);
    view.above("line 3\n", log_fd);
    vms[0].state = VM_Job_Progress::STATE_COMPLETED;
    // vm-a is completed in a final report, so finish draws the last block and then the table.
    Job_Event_Handler(*job).handle_vm_progress(vms, JOB_STATE_RUNNING, true);
    view.finish();
  }
  std::fclose(out);
  ::close(log_fd);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  const std::vector<std::string> rows = screen_of(bytes);
  // Everything: the four log lines in order, then the last drawing, then the table.
  ASSERT_GE(rows.size(), 4u + 2u + 3u) << bytes;
  std::vector<std::string> first(rows.begin(), rows.begin() + 4);
  EXPECT_EQ(first, (std::vector<std::string>{"before the first drawing", "line 1", "line 2",
                                             "line 3"}))
      << bytes;
  EXPECT_NE(rows[4].find("vm-a"), std::string::npos) << rows[4];
  EXPECT_NE(rows[4].find("completed"), std::string::npos) << rows[4];
  EXPECT_NE(rows[5].find("vm-b"), std::string::npos) << rows[5];
  // rfind from position 0 tests for a prefix: the table's header row must come right after the
  // block.
  EXPECT_EQ(rows[6].rfind("VM ", 0), 0u) << rows[6];
}

// The relay hands every byte written to the descriptor to its sink, whole lines at a time, and
// gives the descriptor back as it was.
TEST(Stderr_Relay, hands_what_is_written_to_the_sink_and_gives_the_descriptor_back)
{
  char path[] = "/tmp/fc-relay-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::mutex lock;
  std::string got;
  {
    Stderr_Relay relay;
    // got is changed only under lock, which the test also takes before reading got below.
    ASSERT_EQ(relay.start(fd, [&](const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      got += "[" + text + "]";
    }), 0);
    // "two" is split across two writes, and the sink must still receive it as one line.
    ASSERT_EQ(::write(fd, "one\ntw", 6), 6);
    ASSERT_EQ(::write(fd, "o\n", 2), 2);
    // "no end" has no line break. stop must still hand it over, ended with a line break as the
    // expected text shows.
    ASSERT_EQ(::write(fd, "no end", 6), 6);
    relay.stop();
    // After stop, writes reach the file again. The file holding only "after\n" shows that none of
    // the relayed bytes went into it.
    ASSERT_EQ(::write(fd, "after\n", 6), 6);
  }
  std::lock_guard<std::mutex> guard(lock);
  // Line breaks decide the pieces; the tail without one comes last, ended.
  std::string joined;
  // The brackets are removed so that the content can be compared however it was split. got.back()
  // being ']' shows that the last piece was delivered whole.
  for (char c : got)
    if (c != '[' && c != ']')
      joined += c;
  EXPECT_EQ(joined, "one\ntwo\nno end\n") << got;
  EXPECT_EQ(got.back(), ']');
  std::ifstream in(path);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file, "after\n");
  ::close(fd);
  ::unlink(path);
}

// Below the table of a failed job, the reason: its first alert and the VM it concerns.
TEST(Progress_View, the_table_of_a_failed_job_ends_with_why_it_failed)
{
  ACE_Intrusive_Auto_Ptr<Job> job = make_job("view-failed");
  std::vector<VM_Job_Progress> vms(2);
  vms[0].uuid = "u-ok";
  vms[0].name = "vm-ok";
  vms[0].state = VM_Job_Progress::STATE_COMPLETED;
  vms[1].uuid = "u-bad";
  vms[1].name = "vm-bad";
  vms[1].state = VM_Job_Progress::STATE_FAILED;
  Job_Event_Handler events(*job);
  events.handle_vm_progress(vms, JOB_STATE_RUNNING, true);
  json_spirit::Array params;
  params.push_back(json_spirit::Value("vm-bad"));
  // Stores one alert for the job whose parameter names vm-bad. handle_failure is called after it,
  // so the job ends failed with that alert first.
  ASSERT_TRUE(write_job_alert(job.get(), 7, 1, 0, json_spirit::Value(params), 1));
  events.handle_failure(-1, nullptr);

  std::FILE* const out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  Progress_View(*job, out, false).finish();
  const std::string table = read_all(out);
  std::fclose(out);
  const std::string why = "The job failed: Failed to create a snapshot of the VM (VM vm-bad).\n";
  ASSERT_GE(table.size(), why.size()) << table;
  // The reason, with the VM's name, must be the exact last line of the output.
  EXPECT_EQ(table.substr(table.size() - why.size()), why) << table;
  // The vm-bad table row must come before the reason line, so that the reason sits below the
  // table.
  EXPECT_LT(table.find("vm-bad"), table.find(why)) << "the line comes below the table";
}
