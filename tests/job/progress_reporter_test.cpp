// The per-VM progress files and the job's progress reporter: where the files lie and how they
// are made, what each report carries, the final report's rules, refused names, and counters that
// several threads and a second process update at once.
#include "backup/fusioncompute/agent/common/progress_reporter.h"
#include "platform/job/job_event_handler.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/fixtures/scratch_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fc = fusioncompute;
using State = VM_Job_Progress::VM_State;

class Bare_Job : public Job {
public:
  using Job::Job;
};

std::string progress_dir(const std::string& def_id)
{
  return testbed::Scratch_Root_Environment::dir() + "/var/opt/varnel/orbane3/agent/act/fusioncompute/" +
         def_id;
}

// A job of its own per test (its activity file is named by the test), its event handler, and a
// second mapping of a VM's file, as a servant would open it.
class Progress_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    ::umask(022);
    def_id_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto def = std::make_shared<Job_Definition>();
    def->id(def_id_);
    def->name("progress");
    def->type(JOB_DEFINITION_BACKUP);
    job_ = ACE_Intrusive_Auto_Ptr<Job>(new Bare_Job(def), false);
    handler_.reset(new Job_Event_Handler(*job_));
    job_->activity().state = JOB_STATE_RUNNING;
  }

  fc::Progress_Reporter make() { return fc::Progress_Reporter(*handler_, job_->activity()); }

  // The file of `uuid`, opened the servant's way (no create).
  std::unique_ptr<fc::VM_Progress_Info_Handle> servant_view(const std::string& uuid)
  {
    auto h = std::make_unique<fc::VM_Progress_Info_Handle>();
    EXPECT_EQ(h->open(def_id_.c_str(), uuid.c_str(), false, true, 0750), 0);
    return h;
  }

  std::string def_id_;
  ACE_Intrusive_Auto_Ptr<Job> job_;
  std::unique_ptr<Job_Event_Handler> handler_;
};

// Progress_Reporter is not copyable; make() relies on the guaranteed elision.
TEST_F(Progress_Test, activate_creates_one_zeroed_file_per_unfinished_vm)
{
  // A file left by an earlier run, with old contents and bytes past the record.
  {
    fc::VM_Progress_Info_Handle old;
    ASSERT_EQ(old.open(def_id_.c_str(), "vm-a", true, true, 0750), 0);
    old->begin(1000, 3, 12345);
    old->add_processed_size(900);
    old->end(State::STATE_COMPLETED, 12399);
    std::memset(reinterpret_cast<char*>(old.get()) + 36, 0x5a, 4);
  }
  fc::Progress_Reporter r = make();
  ASSERT_TRUE(r.add_vm("vm-a", "web", State::STATE_PENDING));
  ASSERT_TRUE(r.add_vm("vm-b", "db", State::STATE_PENDING));
  ASSERT_TRUE(r.add_vm("vm-done", "old", State::STATE_COMPLETED));
  ASSERT_TRUE(r.activate(def_id_));

  struct stat st;
  ASSERT_EQ(::stat(progress_dir(def_id_).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  for (const char* uuid : {"vm-a", "vm-b"}) {
    SCOPED_TRACE(uuid);
    ASSERT_EQ(::stat((progress_dir(def_id_) + "/" + uuid).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Golden bytes: the first 36 bytes are zero, whatever was there.
    std::ifstream f(progress_dir(def_id_) + "/" + uuid, std::ios::binary);
    char bytes[40];
    ASSERT_TRUE(f.read(bytes, sizeof bytes));
    EXPECT_EQ(std::string(bytes, 36), std::string(36, '\0'));
  }
  // The padding of the old file was not written.
  std::ifstream f(progress_dir(def_id_) + "/vm-a", std::ios::binary);
  char bytes[40];
  ASSERT_TRUE(f.read(bytes, sizeof bytes));
  EXPECT_EQ(std::string(bytes + 36, 4), std::string(4, '\x5a'));
  // A finished VM gets no file.
  EXPECT_NE(::stat((progress_dir(def_id_) + "/vm-done").c_str(), &st), 0);

  ASSERT_TRUE(r.push_update());
  EXPECT_EQ(r.progresses()[0].state, State::STATE_PENDING);
  EXPECT_EQ(r.progresses()[0].total_bytes, 0u);
  EXPECT_EQ(r.progresses()[0].end_time, 0);
}

TEST_F(Progress_Test, reports_copy_what_the_servants_write_and_the_final_report_settles_states)
{
  fc::Progress_Reporter r = make();
  // completed | running, never ended | never started | failed by its servant | skipped by the job
  ASSERT_TRUE(r.add_vm("u-done", "done", State::STATE_PENDING));
  ASSERT_TRUE(r.add_vm("u-run", "run", State::STATE_PENDING));
  ASSERT_TRUE(r.add_vm("u-new", "new", State::STATE_PENDING));
  ASSERT_TRUE(r.add_vm("u-fail", "fail", State::STATE_PENDING));
  const time_t before_add = std::time(nullptr);
  ASSERT_TRUE(r.add_vm("u-old", "old", State::STATE_FAILED));
  const time_t after_add = std::time(nullptr);
  ASSERT_TRUE(r.activate(def_id_));

  auto done = servant_view("u-done");
  auto run = servant_view("u-run");
  auto fail = servant_view("u-fail");
  done->get()->begin(4096, 2, 1000);
  done->get()->add_processed_size(4096);
  done->get()->add_processed_volume(2);
  run->get()->begin(8192, 3, 2000);
  run->get()->add_processed_size(100);
  run->get()->add_processed_volume(1);
  fail->get()->begin(10, 1, 3000);

  ASSERT_TRUE(r.push_update());
  const std::vector<VM_Job_Progress> mid = r.progresses();
  ASSERT_EQ(mid.size(), 5u);
  EXPECT_EQ(mid[0].state, State::STATE_RUNNING);
  EXPECT_EQ(mid[0].total_bytes, 4096u);
  EXPECT_EQ(mid[0].processed_bytes, 4096u);
  EXPECT_EQ(mid[0].virtual_disk_count, 2);
  EXPECT_EQ(mid[0].processed_virtual_disk_count, 2);
  EXPECT_EQ(mid[0].start_time, 1000);
  EXPECT_EQ(mid[2].state, State::STATE_PENDING);
  EXPECT_EQ(mid[4].state, State::STATE_FAILED);
  EXPECT_NE(mid[4].start_time, 0);
  EXPECT_GE(mid[4].start_time, before_add);
  EXPECT_LE(mid[4].start_time, after_add);
  EXPECT_EQ(mid[4].end_time, mid[4].start_time);
  EXPECT_EQ(job_->events().back().kind, JOB_EVENT_VM_PROGRESS);

  done->get()->end(State::STATE_COMPLETED, 1100);
  fail->get()->end(State::STATE_FAILED, 3050);
  const time_t before_flush = std::time(nullptr);
  ASSERT_TRUE(r.flush());
  const time_t after_flush = std::time(nullptr);
  const std::vector<VM_Job_Progress>& fin = r.progresses();

  struct Want {
    State state;
    bool end_now;  // end_time is the time of the final report
    time_t start, end;
  } want[] = {
      {State::STATE_COMPLETED, false, 1000, 1100},
      {State::STATE_FAILED, true, 2000, 0},
      {State::STATE_FAILED, false, 0, 0},
      {State::STATE_FAILED, false, 3000, 3050},
      {State::STATE_FAILED, false, mid[4].start_time, mid[4].end_time},
  };
  for (std::size_t i = 0; i < fin.size(); ++i) {
    SCOPED_TRACE(fin[i].uuid);
    EXPECT_EQ(fin[i].state, want[i].state);
    EXPECT_EQ(fin[i].start_time, want[i].start);
    if (want[i].end_now) {
      EXPECT_GE(fin[i].end_time, before_flush);
      EXPECT_LE(fin[i].end_time, after_flush);
    } else {
      EXPECT_EQ(fin[i].end_time, want[i].end);
    }
  }
  EXPECT_EQ(fin[1].processed_bytes, 100u);
  // The file itself is left as the servant wrote it.
  EXPECT_EQ(run->get()->load().state, State::STATE_RUNNING);
  EXPECT_EQ(run->get()->load().end_time, 0);
  const std::string last = job_->events().back().text;
  EXPECT_NE(last.find("final progress (running)"), std::string::npos) << last;
}

TEST_F(Progress_Test, refusals_leave_the_reporter_as_it_was)
{
  testbed::Log_Capture log;
  struct Case {
    const char* uuid;
    const char* name;
    const char* message;
  } cases[] = {
      {"", "web", "vm_uuid is empty"},
      {"u-1", "", "vm_name is empty"},
      {"../escape", "web", "is_safe_path_name(vm_uuid) is false"},
      {"a/b", "web", "is_safe_path_name(vm_uuid) is false"},
      {"..", "web", "is_safe_path_name(vm_uuid) is false"},
      {".", "web", "is_safe_path_name(vm_uuid) is false"},
  };
  fc::Progress_Reporter r = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    log.clear();
    EXPECT_FALSE(r.add_vm(c.uuid, c.name, State::STATE_PENDING));
    EXPECT_TRUE(log.contains(LM_EMERGENCY, c.message));
    EXPECT_TRUE(r.progresses().empty());
  }

  ASSERT_TRUE(r.add_vm("u-1", "web", State::STATE_PENDING));
  ASSERT_TRUE(r.activate(def_id_));
  log.clear();
  EXPECT_FALSE(r.add_vm("u-2", "db", State::STATE_PENDING));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "wrapper_.empty() is false"));
  EXPECT_EQ(r.progresses().size(), 1u);
  EXPECT_FALSE(r.activate(def_id_));
}

TEST_F(Progress_Test, a_job_id_that_is_no_plain_name_creates_nothing)
{
  testbed::Log_Capture log;
  for (const char* id : {"..", "../outside", "a/b", ""}) {
    SCOPED_TRACE(id);
    log.clear();
    fc::Progress_Reporter r = make();
    ASSERT_TRUE(r.add_vm("u-1", "web", State::STATE_PENDING));
    EXPECT_FALSE(r.activate(id));
    EXPECT_TRUE(log.contains(LM_ERROR, std::string("Failed to activate reporter, job_def_id: ") +
                                           id + ", vm_uuid: u-1."));
  }
  struct stat st;
  EXPECT_NE(::stat((testbed::Scratch_Root_Environment::dir() +
                    "/var/opt/varnel/orbane3/agent/act/outside").c_str(),
                   &st),
            0);
  EXPECT_NE(::stat((progress_dir("a") + "/b").c_str(), &st), 0);
}

// Counters that the workers of one servant and a second process update at once lose nothing;
// a reporter pushing meanwhile never sees more than was added.
TEST_F(Progress_Test, concurrent_updates_from_threads_and_another_process_add_up)
{
  fc::Progress_Reporter r = make();
  ASSERT_TRUE(r.add_vm("u-1", "web", State::STATE_PENDING));
  ASSERT_TRUE(r.activate(def_id_));
  auto view = servant_view("u-1");
  fc::VM_Progress_Info* const rec = view->get();
  const int threads = 4;
  const int rounds = 20000;
  rec->begin(0, 2 * threads * rounds, static_cast<std::int32_t>(std::time(nullptr)));

  // The second process maps the file on its own, the way a servant does.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fc::VM_Progress_Info_Handle h;
    if (h.open(def_id_.c_str(), "u-1", false, true, 0750) != 0)
      ::_exit(2);
    for (int i = 0; i < threads * rounds; ++i) {
      h->add_processed_size(3);
      h->add_processed_volume(1);
    }
    ::_exit(0);
  }

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([rec] {
      for (int i = 0; i < rounds; ++i) {
        rec->add_processed_size(5);
        // A retried chunk takes its count back.
        rec->take_back_processed_size(2);
        rec->add_processed_volume(1);
      }
    });
  const std::uint64_t most = static_cast<std::uint64_t>(threads) * rounds * (5 + 3);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(r.push_update());
    EXPECT_LE(r.progresses()[0].processed_bytes, most);
  }
  for (std::thread& w : workers)
    w.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  ASSERT_TRUE(r.push_update());
  EXPECT_EQ(r.progresses()[0].processed_bytes,
            static_cast<std::uint64_t>(threads) * rounds * (3 + 3));
  EXPECT_EQ(r.progresses()[0].processed_virtual_disk_count, 2 * threads * rounds);
}

TEST(VM_Progress_Info, take_back_never_goes_below_zero)
{
  fc::VM_Progress_Info rec;
  rec.reset();
  rec.add_processed_size(10);
  rec.take_back_processed_size(4);
  EXPECT_EQ(rec.load().processed_size, 6u);
  rec.take_back_processed_size(100);
  EXPECT_EQ(rec.load().processed_size, 0u);
}

} // namespace

// gtest owns its environments.
::testing::Environment* const scratch_root =
    ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);
