// The record of what a run makes: what is outstanding, what a killed run's file tells the next
// run, a live run's file left alone, lines cut short by a kill, names from outside refused.
#include "backup/fusioncompute/agent/common/restored_mark.h"
#include "backup/fusioncompute/agent/common/run_journal.h"
#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/fixtures/planted_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace fusioncompute;
using Entries = std::vector<std::pair<std::string, std::string>>;  // (kind, value)

Entries kinds_and_values(const std::vector<Run_Journal::Entry>& in)
{
  Entries out;
  for (const Run_Journal::Entry& e : in)
    out.emplace_back(e.kind, e.value);
  return out;
}

std::vector<std::string> run_files(const std::string& uuid)
{
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(vm_state_folder(uuid, false) + "/runs", ec))
    out.push_back(e.path().string());
  return out;
}

TEST(Run_Journal, a_finished_run_leaves_no_file_and_a_killed_one_leaves_what_it_made)
{
  const std::string uuid = "vm-journal-1";
  {
    Run_Journal clean;
    ASSERT_TRUE(clean.open(uuid, "job-1", "vrm-a:7443", "S1"));
    ASSERT_TRUE(clean.add(Run_Journal::SNAPSHOT, "/service/sites/S/vms/i-1/snapshots/7"));
    ASSERT_TRUE(clean.done(Run_Journal::SNAPSHOT, "/service/sites/S/vms/i-1/snapshots/7"));
    clean.close();
  }
  EXPECT_TRUE(run_files(uuid).empty());

  Run_Journal live;
  ASSERT_TRUE(live.open(uuid, "job-live", "vrm-a:7443", "S1"));
  ASSERT_TRUE(live.add(Run_Journal::SNAPSHOT, "/s/live"));
  {
    // Closed with things outstanding: what a kill leaves (the lock goes with the process).
    Run_Journal dead;
    ASSERT_TRUE(dead.open(uuid, "job-dead", "vrm-a:7443", "S1"));
    ASSERT_TRUE(dead.add(Run_Journal::SNAPSHOT, "/s/1"));
    ASSERT_TRUE(dead.add(Run_Journal::RESOURCE, "/r/1"));
    ASSERT_TRUE(dead.add(Run_Journal::IMAGE, "def/act/vol/0.zst", "/pool|set-1"));
    ASSERT_TRUE(dead.add(Run_Journal::IMAGE, "def/act/vol/1.zst", "/pool|set-1"));
    ASSERT_TRUE(dead.done(Run_Journal::RESOURCE, "/r/1"));
    ASSERT_TRUE(dead.done(Run_Journal::IMAGE, "never/added"));  // nothing to undo
    EXPECT_EQ(kinds_and_values(dead.outstanding()),
              (Entries{{"snapshot", "/s/1"}, {"image", "def/act/vol/0.zst"}, {"image", "def/act/vol/1.zst"}}));
  }
  // The live run's file is not handed out; the killed run's is, with what it left.
  std::vector<std::unique_ptr<Run_Journal>> left = Run_Journal::left_runs(uuid);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->job_id(), "job-dead");
  const std::vector<Run_Journal::Entry> o = left[0]->outstanding();
  EXPECT_EQ(kinds_and_values(o),
            (Entries{{"snapshot", "/s/1"}, {"image", "def/act/vol/0.zst"}, {"image", "def/act/vol/1.zst"}}));
  EXPECT_EQ(o.at(1).extra, "/pool|set-1");
  // Taken by one cleaner at a time.
  EXPECT_TRUE(Run_Journal::left_runs(uuid).empty());
  // Cleaned up in part: the file stays with the rest.
  ASSERT_TRUE(left[0]->done(Run_Journal::SNAPSHOT, "/s/1"));
  ASSERT_TRUE(left[0]->done(Run_Journal::IMAGE, "def/act/vol/0.zst"));
  left[0]->close();
  left = Run_Journal::left_runs(uuid);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(kinds_and_values(left[0]->outstanding()), (Entries{{"image", "def/act/vol/1.zst"}}));
  ASSERT_TRUE(left[0]->done(Run_Journal::IMAGE, "def/act/vol/1.zst"));
  left[0]->close();
  EXPECT_TRUE(Run_Journal::left_runs(uuid).empty());
  EXPECT_EQ(run_files(uuid).size(), 1u);  // the live run's only
}

TEST(Run_Journal, files_as_a_kill_or_a_fault_leaves_them)
{
  struct Case {
    const char* what;
    const char* text;
    Entries outstanding;
    bool damaged;  // a line is skipped with a warning and the file is kept for someone to look at
    const char* vrm;  // the VRM it names (null: none, as older versions wrote)
    const char* sites = nullptr;  // that VRM's sites (null: none, as versions before wrote)
  } cases[] = {
    {"a line cut short: the thing was not made yet",
     "job\tj\n+\tsnapshot\t/s/1\t\n+\tresource\t/r/1", {{"snapshot", "/s/1"}}, false, nullptr},
    {"cut inside the first line", "jo", {}, false, nullptr},
    {"empty", "", {}, false, nullptr},
    {"done lines cancel their entry once", "job\tj\n+\tvm\t/v/1\t\n+\tvm\t/v/1\t\n-\tvm\t/v/1\n",
     {{"vm", "/v/1"}}, false, nullptr},
    {"a note of what was about to be asked for settles nothing", "job\tj\n?\tvm\tweb-copy\n", {}, false, nullptr},
    {"a damaged line hides nothing else",
     "job\tj\n+\tsnapshot\t/s/1\t\n+\tsnapshot\n+\tresource\t/r/1\t\n", {{"snapshot", "/s/1"}, {"resource", "/r/1"}},
     true, nullptr},
    {"garbage", "\x01\x02\n", {}, true, nullptr},
    {"a request for a VM stays until VRM names the VM",
     "job\tj\nvrm\tvrm-b:7443\n+\tvm-request\tweb copy\t/service/sites/S/vms|\n", {{"vm-request", "web copy"}}, false,
     "vrm-b:7443"},
    {"today's record names the VRM's sites too",
     "job\tj\nvrm\tvrm-b:7443\nsite\tS1,S2\n+\tvm\t/service/sites/S1/vms/i-3\t|web\n",
     {{"vm", "/service/sites/S1/vms/i-3"}}, false, "vrm-b:7443", "S1,S2"},
    {"an older version's record: a VM by its address alone", "job\tj\n+\tvm\t/service/sites/S/vms/i-3\t\n",
     {{"vm", "/service/sites/S/vms/i-3"}}, false, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string uuid = "vm-journal-file-" + std::to_string(n++);
    const std::string runs = vm_state_folder(uuid, true) + "/runs";
    std::filesystem::create_directories(runs);
    { std::ofstream(runs + "/r1", std::ios::binary) << c.text; }
    testbed::Log_Capture log;
    const std::vector<std::unique_ptr<Run_Journal>> left = Run_Journal::left_runs(uuid);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(kinds_and_values(left[0]->outstanding()), c.outstanding);
    EXPECT_EQ(left[0]->vrm(), c.vrm != nullptr ? c.vrm : "");
    EXPECT_EQ(left[0]->sites(), c.sites != nullptr ? c.sites : "");
    EXPECT_EQ(log.contains("Skipped line"), c.damaged);
    EXPECT_EQ(log.contains(runs + "/r1"), c.damaged) << "the warning names the file";
    left[0]->close();
    EXPECT_EQ(std::filesystem::exists(runs + "/r1"), !c.outstanding.empty() || c.damaged);
  }
}

TEST(Run_Journal, what_is_appended_after_a_cut_line_reads_back)
{
  // A kill cut the last line; the next run settles one entry and is killed in turn: the line it
  // appended must not be glued onto the cut one, or nothing of the file would read any more.
  const std::string uuid = "vm-journal-cut";
  const std::string runs = vm_state_folder(uuid, true) + "/runs";
  std::filesystem::create_directories(runs);
  {
    std::ofstream(runs + "/r1", std::ios::binary)
        << "job\tj\n+\tsnapshot\t/s/1\t\n+\tsnapshot\t/s/2\t\n+\tresou";
  }
  {
    std::vector<std::unique_ptr<Run_Journal>> left = Run_Journal::left_runs(uuid);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(left[0]->done(Run_Journal::SNAPSHOT, "/s/1"));
    left[0]->close();
  }
  testbed::Log_Capture log;
  std::vector<std::unique_ptr<Run_Journal>> left = Run_Journal::left_runs(uuid);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(kinds_and_values(left[0]->outstanding()), (Entries{{"snapshot", "/s/2"}}));
  EXPECT_FALSE(log.contains("Skipped line"));
  ASSERT_TRUE(left[0]->done(Run_Journal::SNAPSHOT, "/s/2"));
  left[0]->close();
  EXPECT_TRUE(run_files(uuid).empty());
}

TEST(Run_Journal, a_created_vm_keeps_what_was_learnt_of_it)
{
  const std::string uuid = "vm-journal-update";
  {
    Run_Journal dead;
    ASSERT_TRUE(dead.open(uuid, "job-r", "vrm-a:7443", "S1,S2"));
    ASSERT_TRUE(dead.note_making(Run_Journal::CREATED_VM, "copy of web"));
    ASSERT_TRUE(dead.add(Run_Journal::CREATED_VM, "/service/sites/S/vms/i-9", "|copy of web"));
    ASSERT_TRUE(dead.update(Run_Journal::CREATED_VM, "/service/sites/S/vms/i-9", "u-9|copy of web"));
    EXPECT_EQ(dead.outstanding().at(0).extra, "u-9|copy of web");
    EXPECT_FALSE(dead.update(Run_Journal::CREATED_VM, "/service/sites/S/vms/i-9", "u\n|x"));
    EXPECT_FALSE(dead.note_making(Run_Journal::CREATED_VM, "a\tb"));
  }
  // The first lines name the job, then the VRM as the account spells it and by its sites.
  ASSERT_EQ(run_files(uuid).size(), 1u);
  std::ifstream in(run_files(uuid)[0], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.substr(0, 36), "job\tjob-r\nvrm\tvrm-a:7443\nsite\tS1,S2\n");
  std::vector<std::unique_ptr<Run_Journal>> left = Run_Journal::left_runs(uuid);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(left[0]->outstanding().size(), 1u);
  EXPECT_EQ(left[0]->outstanding()[0].extra, "u-9|copy of web");
  EXPECT_EQ(left[0]->vrm(), "vrm-a:7443");
  EXPECT_EQ(left[0]->sites(), "S1,S2");
  ASSERT_TRUE(left[0]->done(Run_Journal::CREATED_VM, "/service/sites/S/vms/i-9"));
  left[0]->close();
}

TEST(Run_Journal, names_and_values_from_outside_are_checked)
{
  testbed::Log_Capture log;
  for (const char* bad_uuid : {"", "..", "a/b"}) {
    Run_Journal j;
    EXPECT_FALSE(j.open(bad_uuid, "job", "vrm-a:7443", "S1")) << bad_uuid;
    EXPECT_TRUE(Run_Journal::left_runs(bad_uuid).empty());
  }
  for (const char* bad_job : {"", "..", "a/b", "a\tb", "a\nb"}) {
    Run_Journal j;
    EXPECT_FALSE(j.open("vm-journal-names", bad_job, "vrm-a:7443", "S1")) << bad_job;
  }
  for (const char* bad_vrm : {"", "a\tb", "a\nb"}) {
    Run_Journal j;
    EXPECT_FALSE(j.open("vm-journal-names", "job", bad_vrm, "S1")) << bad_vrm;
  }
  // No sites: the run cannot tell its VRM, so it records (and makes) nothing.
  for (const char* bad_sites : {"", "S1\tS2", "S1\nS2"}) {
    Run_Journal j;
    EXPECT_FALSE(j.open("vm-journal-names", "job", "vrm-a:7443", bad_sites)) << bad_sites;
  }
  EXPECT_TRUE(log.contains("The sites of VRM vrm-a:7443 are not known"));
  EXPECT_TRUE(Run_Journal::left_runs("vm-journal-names").empty());
  Run_Journal j;
  ASSERT_TRUE(j.open("vm-journal-names", "job", "vrm-a:7443", "S1"));
  EXPECT_FALSE(j.add(Run_Journal::SNAPSHOT, "/s/1\n+\tvm\t/v/9\t"));
  EXPECT_FALSE(j.add(Run_Journal::SNAPSHOT, "/s\t1"));
  EXPECT_FALSE(j.add(Run_Journal::SNAPSHOT, ""));
  EXPECT_FALSE(j.add(Run_Journal::IMAGE, "a", "pool\n|x"));
  EXPECT_TRUE(j.outstanding().empty());
  Run_Journal closed;
  EXPECT_FALSE(closed.add(Run_Journal::SNAPSHOT, "/s/1")) << "nothing is recorded without a file";
}

std::string bytes_of(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Scans of a VM's records beside runs of the same VM that make and remove theirs all the time
// (a backup of a VM beside a restore from it): a scan takes no live run's record, so none is
// removed under its run, and a record its run removed meanwhile is passed by without a word.
TEST(Run_Journal, scans_never_take_a_record_before_or_while_its_run_holds_it)
{
  const std::string uuid = "vm-journal-race";
  const std::string runs = vm_state_folder(uuid, true) + "/runs";
  enum { RUNNERS = 4, ROUNDS = 300, SCANNERS = 2 };
  testbed::Log_Capture log;
  std::atomic<int> running{RUNNERS};
  std::atomic<int> taken{0};
  std::atomic<int> lost{0};  // a run's record not found whole under its name with one link
  std::vector<std::thread> threads;
  for (int s = 0; s < SCANNERS; ++s)
    threads.emplace_back([&] {
      while (running.load() > 0)
        for (std::unique_ptr<Run_Journal>& j : Run_Journal::left_runs(uuid)) {
          ++taken;
          j->close();
        }
    });
  for (int t = 0; t < RUNNERS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        const std::string job = "job-race-" + std::to_string(t);
        const std::string value = "/s/" + std::to_string(t) + "/" + std::to_string(i);
        Run_Journal j;
        if (!j.open(uuid, job, "vrm-a:7443", "S1") || !j.add(Run_Journal::SNAPSHOT, value)) {
          ++lost;
          continue;
        }
        const std::string mine =
            "job\t" + job + "\nvrm\tvrm-a:7443\nsite\tS1\n+\tsnapshot\t" + value + "\t\n";
        int found = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(runs, ec)) {
          struct stat st;
          if (e.path().filename().string()[0] != '.' && bytes_of(e.path().string()) == mine &&
              ::lstat(e.path().c_str(), &st) == 0 && st.st_nlink == 1)
            ++found;
        }
        if (found != 1)
          ++lost;
        j.done(Run_Journal::SNAPSHOT, value);
        j.close();
      }
      --running;
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(taken.load(), 0) << "a scan took a live run's record";
  EXPECT_EQ(lost.load(), 0) << "a run's record was not where it belongs";
  EXPECT_FALSE(log.contains("hard links"));
  for (const testbed::Log_Line& l : log.lines())
    EXPECT_NE(l.priority, LM_ERROR) << l.text;
  EXPECT_TRUE(run_files(uuid).empty());
}

// A run killed between making its record and naming it leaves a file under a temporary name
// that holds nothing yet: a later scan removes it once it is old and no one holds it, and never
// hands it out.
TEST(Run_Journal, a_record_left_unnamed_is_swept_once_free)
{
  const std::string uuid = "vm-journal-unnamed";
  const std::string runs = vm_state_folder(uuid, true) + "/runs";
  std::filesystem::create_directories(runs);
  const struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  for (const char* name : {"/.left", "/.held", "/.young"}) {
    { std::ofstream(runs + name, std::ios::binary) << "job\tj\n"; }
    if (std::string(name) != "/.young")
      ASSERT_EQ(::utimensat(AT_FDCWD, (runs + name).c_str(), old, 0), 0);
  }
  const int held = ::open((runs + "/.held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(Run_Journal::left_runs(uuid).empty());
  EXPECT_FALSE(std::filesystem::exists(runs + "/.left"));
  EXPECT_TRUE(std::filesystem::exists(runs + "/.held")) << "its maker still holds it";
  EXPECT_TRUE(std::filesystem::exists(runs + "/.young")) << "its maker may be about to lock it";
  ::close(held);
  EXPECT_TRUE(Run_Journal::left_runs(uuid).empty());
  EXPECT_EQ(run_files(uuid), std::vector<std::string>{runs + "/.young"});
}

// Files of this process may grow to `bytes` and no further while it lives, as on a file system
// that fills up: a write across the limit is cut short, one at it fails (EFBIG, SIGXFSZ ignored).
class File_Size_Limit {
public:
  explicit File_Size_Limit(std::size_t bytes)
  {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0 && ::sigaction(SIGXFSZ, nullptr, &saved_action_) == 0;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = ok_ && ::sigaction(SIGXFSZ, &ignore, nullptr) == 0 && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~File_Size_Limit()
  {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }
  File_Size_Limit(const File_Size_Limit&) = delete;
  File_Size_Limit& operator=(const File_Size_Limit&) = delete;
  bool ok() const { return ok_; }

private:
  struct rlimit saved_ {};
  struct sigaction saved_action_ {};
  bool ok_ = false;
};

// A file that may be appended to but never cut (chattr +a): what a cut that fails meets.
class Append_Only {
public:
  explicit Append_Only(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
  {
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_APPEND_FL;
      ok_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~Append_Only() { lift(); }
  Append_Only(const Append_Only&) = delete;
  Append_Only& operator=(const Append_Only&) = delete;
  bool ok() const { return ok_; }
  void lift()
  {
    int flags = 0;
    if (ok_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_APPEND_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    ok_ = false;
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
  bool ok_ = false;
};

// A later run takes the record of a run that is over: it reads whole (no line skipped), with the
// snapshot outstanding; settled, the record goes.
void later_run_settles(const std::string& uuid, const std::string& snapshot, bool ended)
{
  testbed::Log_Capture log;
  std::vector<std::unique_ptr<Run_Journal>> left = Run_Journal::left_runs(uuid);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(kinds_and_values(left[0]->outstanding()), (Entries{{"snapshot", snapshot}}));
  EXPECT_EQ(left[0]->ended(), ended);
  EXPECT_FALSE(log.contains("Skipped line"));
  ASSERT_TRUE(left[0]->done(Run_Journal::SNAPSHOT, snapshot));
  left[0]->close();
  EXPECT_TRUE(run_files(uuid).empty());
}

// A full file system cuts an appended line short, or takes none of it: the record must stay as it
// was, so that the next line is a line of its own and a later run settles the record, and the
// run's view must not count what the file does not hold.
TEST(Run_Journal, a_line_that_does_not_fit_leaves_the_record_as_it_was)
{
  struct Case {
    const char* what;
    std::size_t room;  // bytes the file may still grow by
  } cases[] = {{"none of the line fits", 0}, {"part of the line lands", 5}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string uuid = "vm-journal-full-" + std::to_string(n++);
    Run_Journal run;
    ASSERT_TRUE(run.open(uuid, "job-full", "vrm-a:7443", "S1"));
    ASSERT_TRUE(run.add(Run_Journal::SNAPSHOT, "/s/1"));
    ASSERT_TRUE(run.add(Run_Journal::CREATED_VM, "/v/1", "|copy"));
    ASSERT_EQ(run_files(uuid).size(), 1u);
    const std::string path = run_files(uuid)[0];
    const std::string before = bytes_of(path);
    bool added = true, noted = true, updated = true, struck = true;
    std::string during;
    {
      // Nothing is checked (or printed) while the limit stands: output to a file could meet it.
      File_Size_Limit full(before.size() + c.room);
      ASSERT_TRUE(full.ok());
      added = run.add(Run_Journal::IMAGE, "def/act/vol/0.zst", "/pool|set-1");
      noted = run.note_making(Run_Journal::CREATED_VM, "copy of web");
      updated = run.update(Run_Journal::CREATED_VM, "/v/1", "u-1|copy");
      struck = run.done(Run_Journal::SNAPSHOT, "/s/1");
      during = bytes_of(path);
    }
    EXPECT_FALSE(added);
    EXPECT_FALSE(noted);
    EXPECT_FALSE(updated);
    EXPECT_FALSE(struck);
    EXPECT_EQ(run.error(), std::strerror(EFBIG)) << "the reason for the entry's alert";
    EXPECT_EQ(during, before);
    const std::vector<Run_Journal::Entry> view = run.outstanding();
    EXPECT_EQ(kinds_and_values(view), (Entries{{"snapshot", "/s/1"}, {"vm", "/v/1"}}));
    ASSERT_EQ(view.size(), 2u);
    EXPECT_EQ(view[1].extra, "|copy");

    // Room again: the next line is one of its own.
    ASSERT_TRUE(run.done(Run_Journal::CREATED_VM, "/v/1"));
    EXPECT_EQ(bytes_of(path), before + "-\tvm\t/v/1\n");
    run.close();

    later_run_settles(uuid, "/s/1", true);
  }
}

// A record whose first lines do not fit is not started: it says why, and no file of it stays.
TEST(Run_Journal, a_record_that_cannot_be_started_says_why_and_leaves_nothing)
{
  const std::string uuid = "vm-journal-unstarted";
  ASSERT_TRUE(std::filesystem::create_directories(fusioncompute::vm_state_folder(uuid, true) + "/runs"));
  Run_Journal run;
  bool opened = true;
  {
    File_Size_Limit full(0);
    ASSERT_TRUE(full.ok());
    opened = run.open(uuid, "job-unstarted", "vrm-a:7443", "S1");
  }
  EXPECT_FALSE(opened);
  EXPECT_EQ(run.error(), std::strerror(EFBIG));
  EXPECT_TRUE(std::filesystem::is_empty(fusioncompute::vm_state_folder(uuid, false) + "/runs"));
}

// A cut line that cannot be cut off again (the file may only grow) stays the last line: the run
// writes nothing more to the record, not even its end, and a later run reads what was there.
TEST(Run_Journal, a_line_that_cannot_be_cut_off_is_the_last_one_written)
{
  const std::string uuid = "vm-journal-torn";
  Run_Journal run;
  ASSERT_TRUE(run.open(uuid, "job-torn", "vrm-a:7443", "S1"));
  ASSERT_TRUE(run.add(Run_Journal::SNAPSHOT, "/s/1"));
  const std::string path = run_files(uuid).at(0);
  const std::string before = bytes_of(path);
  Append_Only uncuttable(path);
  if (!uncuttable.ok())
    GTEST_SKIP() << "the file system or user cannot make a file append-only";
  bool added = true;
  {
    File_Size_Limit full(before.size() + 5);
    ASSERT_TRUE(full.ok());
    added = run.add(Run_Journal::RESOURCE, "/r/1");
  }
  EXPECT_FALSE(added);
  const std::string torn = bytes_of(path);
  ASSERT_EQ(torn, before + "+\tres");
  testbed::Log_Capture log;
  EXPECT_FALSE(run.add(Run_Journal::RESOURCE, "/r/2"));
  EXPECT_FALSE(run.note_making(Run_Journal::CREATED_VM, "copy"));
  EXPECT_FALSE(run.done(Run_Journal::SNAPSHOT, "/s/1"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Refused to write the run record " + path));
  EXPECT_EQ(kinds_and_values(run.outstanding()), (Entries{{"snapshot", "/s/1"}}));
  run.close();
  EXPECT_EQ(bytes_of(path), torn) << "not even the end line joins the cut one";
  uncuttable.lift();
  later_run_settles(uuid, "/s/1", false);
}

// A run record is appended to and cut, a restored mark truncated and written: something planted
// at their names is refused by name, and the file a link points at is left as it was.
TEST(Run_Journal, a_planted_record_or_mark_is_refused_and_what_it_links_to_is_kept)
{
  int n = 0;
  for (const testbed::Planted& p : testbed::planted_cases()) {
    SCOPED_TRACE(p.name);
    const std::string uuid = "vm-journal-planted-" + std::to_string(++n);
    const std::string folder = vm_state_folder(uuid, true);
    const std::string outside = folder + "-outside";
    std::filesystem::create_directories(folder + "/runs");

    ASSERT_TRUE(testbed::plant(p.kind, folder + "/runs/r1", outside));
    testbed::Log_Capture log;
    EXPECT_TRUE(Run_Journal::left_runs(uuid).empty());
    EXPECT_TRUE(log.contains(LM_ERROR, "run record '" + folder + "/runs/r1': it " + p.reason)) << p.reason;
    EXPECT_EQ(testbed::file_bytes(outside), testbed::planted_outside_bytes(p.kind));

    ASSERT_TRUE(testbed::plant(p.kind, folder + "/restored", outside));
    EXPECT_FALSE(mark_restored(uuid, "job-planted"));
    EXPECT_TRUE(log.contains(LM_ERROR, "restored mark '" + folder + "/restored': it " + p.reason));
    EXPECT_EQ(testbed::file_bytes(outside), testbed::planted_outside_bytes(p.kind));
    // Neither a mark nor none: whether a restore finished the VM cannot be told.
    std::string why;
    EXPECT_EQ(look_up_restored_mark(uuid, why), Restored_Mark::unknown);
    EXPECT_NE(why.find("restored mark '" + folder + "/restored': it " + p.reason), std::string::npos) << why;
  }
}

// No descriptor left for the process (EMFILE) while it lives: what a busy agent meets.
class No_Free_Descriptor {
public:
  No_Free_Descriptor()
  {
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ok_ = lowest >= 0 && ::close(lowest) == 0 && ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    struct rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(lowest);
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  ~No_Free_Descriptor() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  No_Free_Descriptor(const No_Free_Descriptor&) = delete;
  No_Free_Descriptor& operator=(const No_Free_Descriptor&) = delete;
  bool ok() const { return ok_; }

private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

// Whether a restore finished a VM has three answers: only a mark (or VM folder) that does not
// exist is "not marked"; a look that fails otherwise cannot tell, and says why.
TEST(Restored_Mark, only_a_mark_that_does_not_exist_reads_as_none)
{
  enum class Fault { none, marked, no_folder, folder_is_a_file, mark_is_a_folder, no_descriptor };
  const struct {
    const char* what;
    Fault fault;
    Restored_Mark answer;
    const char* why;  // in the reason, when it cannot be told
  } cases[] = {
      {"marked", Fault::marked, Restored_Mark::marked, nullptr},
      {"a folder without the mark", Fault::none, Restored_Mark::not_marked, nullptr},
      {"no folder of the VM", Fault::no_folder, Restored_Mark::not_marked, nullptr},
      {"a file where the VM's folder is", Fault::folder_is_a_file, Restored_Mark::unknown, "it is not a folder"},
      {"a folder where the mark is", Fault::mark_is_a_folder, Restored_Mark::unknown, "it is not a regular file"},
      {"no descriptor left", Fault::no_descriptor, Restored_Mark::unknown, "Too many open files"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string uuid = "vm-mark-" + std::to_string(++n);
    const std::string folder = State_Folder::root() + "/fusioncompute/vms/" + uuid;
    switch (c.fault) {
    case Fault::none: ASSERT_FALSE(vm_state_folder(uuid, true).empty()); break;
    case Fault::marked:
    case Fault::no_descriptor: ASSERT_TRUE(mark_restored(uuid, "job-mark")); break;
    case Fault::no_folder: break;
    case Fault::folder_is_a_file:
      std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
      ASSERT_TRUE(std::ofstream(folder) << "a file\n");
      break;
    case Fault::mark_is_a_folder: ASSERT_TRUE(std::filesystem::create_directories(folder + "/restored")); break;
    }
    testbed::Log_Capture log;
    std::string why;
    Restored_Mark answer;
    if (c.fault == Fault::no_descriptor) {
      const No_Free_Descriptor none;
      ASSERT_TRUE(none.ok());
      answer = look_up_restored_mark(uuid, why);
    } else {
      answer = look_up_restored_mark(uuid, why);
    }
    EXPECT_EQ(answer, c.answer) << why;
    if (c.why != nullptr) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      EXPECT_TRUE(log.contains(LM_ERROR, "Whether a restore finished the VM " + uuid + " cannot be told"));
    } else {
      EXPECT_EQ(why, "");
    }
  }
}

// A look at a VM's run records that cannot read them all says so, each with why: a runs folder
// that cannot be opened, a record that cannot be opened. Nothing recorded yet, or a record gone
// meanwhile, is no such failure; the records that do read are taken all the same.
TEST(Run_Journal, a_look_that_cannot_read_the_records_says_why)
{
  enum class Fault { no_folder, empty, runs_is_a_file, runs_is_a_link, record_is_a_folder, record_is_a_fifo,
                     record_is_a_link, no_descriptor };
  const struct {
    const char* what;
    Fault fault;
    const char* why;  // the one thing not read, or none
  } cases[] = {
      {"no runs folder", Fault::no_folder, nullptr},
      {"an empty runs folder", Fault::empty, nullptr},
      {"a file where the runs folder is", Fault::runs_is_a_file, "it is not a folder"},
      {"a link where the runs folder is", Fault::runs_is_a_link, "it is a symbolic link"},
      {"a folder where a record is", Fault::record_is_a_folder, "it is not a regular file"},
      {"a FIFO where a record is", Fault::record_is_a_fifo, "it is not a regular file"},
      {"a link where a record is", Fault::record_is_a_link, "it is a symbolic link"},
      {"no descriptor left", Fault::no_descriptor, "Too many open files"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string uuid = "vm-journal-unread-" + std::to_string(++n);
    const std::string vm_folder = State_Folder::root() + "/fusioncompute/vms/" + uuid;
    const std::string runs = vm_folder + "/runs";
    const bool readable_runs = c.fault != Fault::no_folder && c.fault != Fault::runs_is_a_file &&
                               c.fault != Fault::runs_is_a_link;
    if (c.fault != Fault::no_folder)
      ASSERT_TRUE(std::filesystem::create_directories(vm_folder));
    if (c.fault != Fault::empty && readable_runs) {
      // A killed run's record beside the one that does not read.
      Run_Journal killed;
      ASSERT_TRUE(killed.open(uuid, "job-killed", "vrm-a:7443", "S1"));
      ASSERT_TRUE(killed.add(Run_Journal::SNAPSHOT, "/s/1"));
      killed.close();
    }
    switch (c.fault) {
    case Fault::no_folder:
    case Fault::no_descriptor: break;
    case Fault::empty: ASSERT_TRUE(std::filesystem::create_directories(runs)); break;
    case Fault::runs_is_a_file: ASSERT_TRUE(std::ofstream(runs) << "a file\n"); break;
    case Fault::runs_is_a_link: ASSERT_EQ(::symlink(vm_folder.c_str(), runs.c_str()), 0); break;
    case Fault::record_is_a_folder: ASSERT_TRUE(std::filesystem::create_directories(runs + "/r-folder")); break;
    case Fault::record_is_a_fifo: ASSERT_EQ(::mkfifo((runs + "/r-fifo").c_str(), 0640), 0); break;
    case Fault::record_is_a_link: ASSERT_EQ(::symlink("/dev/null", (runs + "/r-link").c_str()), 0); break;
    }
    testbed::Log_Capture log;
    Run_Journal::Look look;
    if (c.fault == Fault::no_descriptor) {
      const No_Free_Descriptor none;
      ASSERT_TRUE(none.ok());
      look = Run_Journal::look(uuid);
    } else {
      look = Run_Journal::look(uuid);
    }
    if (c.why == nullptr) {
      EXPECT_TRUE(look.unread.empty()) << look.unread.front();
    } else {
      ASSERT_EQ(look.unread.size(), 1u);
      EXPECT_NE(look.unread[0].find(c.why), std::string::npos) << look.unread[0];
      EXPECT_TRUE(log.contains(LM_ERROR, c.why));
    }
    const bool killed_read = readable_runs && c.fault != Fault::empty && c.fault != Fault::no_descriptor;
    ASSERT_EQ(look.taken.size(), killed_read ? 1u : 0u) << "a record that reads was not taken";
    if (killed_read)
      EXPECT_EQ(look.taken[0]->job_id(), "job-killed");
  }
}

} // namespace
