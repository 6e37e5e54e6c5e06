// The per-VM lock: one run per VM across processes, a wait within the budget, the holder named,
// a dead holder's lock dropped by the kernel, names from outside refused.
#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "backup/fusioncompute/agent/common/vm_lock_set.h"
#include "testbed/fixtures/fake_clock.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/fixtures/planted_file.h"
#include "testbed/fixtures/scratch_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace fusioncompute;

std::string lock_file(const std::string& uuid)
{
  return vm_state_folder(uuid, false) + "/lock";
}

std::string first_line(const std::string& path)
{
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(VM_Lock, one_holder_at_a_time_and_the_waiter_names_it)
{
  struct Case {
    const char* name;
    time_t timeout;
    bool release_at_first_pause;  // the holder lets go while the second job waits
    bool cancel;                  // the second job is canceled while it waits
    bool got;
  } cases[] = {
    {"busy, no budget", 0, false, false, false},
    {"busy for the whole budget", 20, false, false, false},
    {"freed while waiting", 600, true, false, true},
    {"canceled while waiting", 600, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = std::string("vm-lock-") + std::to_string(&c - cases);
    testbed::Fake_Clock clock;
    qorv::Scoped_Clock scoped(clock);
    VM_Lock first;
    ASSERT_TRUE(first.acquire(uuid, "job-one", 0));
    EXPECT_EQ(first_line(lock_file(uuid)), "job-one");
    if (c.release_at_first_pause)
      clock.on_sleep([&first](const ACE_Time_Value&) { first.release(); });

    testbed::Log_Capture log;
    VM_Lock second;
    const bool got = second.acquire(uuid, "job-two", c.timeout, [&c] { return c.cancel; });
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(second.held(), c.got);
    EXPECT_TRUE(log.contains("VM " + uuid + " is busy with job job-one"));
    if (c.got) {
      EXPECT_EQ(first_line(lock_file(uuid)), "job-two");
    } else {
      EXPECT_EQ(second.busy_with(), "job-one");
      // A canceled wait is the job's cancel, not an error of a busy VM.
      EXPECT_EQ(second.canceled(), c.cancel);
      EXPECT_EQ(log.contains(LM_ERROR, "VM is busy with job job-one"), !c.cancel);
      if (c.cancel)
        EXPECT_TRUE(log.contains(LM_INFO, "Stopped waiting for VM " + uuid + ", which job job-one holds: "
                                          "the job is canceled."));
      EXPECT_TRUE(first.held());
    }
    // The wait stays inside the budget; a cancel ends it before any pause.
    EXPECT_LE(clock.slept().sec(), c.timeout);
    if (c.cancel || c.timeout == 0)
      EXPECT_TRUE(clock.sleeps().empty());
  }
}

TEST(VM_Lock, released_lock_is_taken_at_once)
{
  VM_Lock a;
  ASSERT_TRUE(a.acquire("vm-release", "job-a", 0));
  a.release();
  EXPECT_FALSE(a.held());
  VM_Lock b;
  EXPECT_TRUE(b.acquire("vm-release", "job-b", 0));
  // Another VM's lock is another file.
  VM_Lock other;
  EXPECT_TRUE(other.acquire("vm-release-other", "job-c", 0));
  // The destructor lets go too.
  { VM_Lock c; ASSERT_TRUE(c.acquire("vm-dtor", "job-c", 0)); }
  VM_Lock d;
  EXPECT_TRUE(d.acquire("vm-dtor", "job-d", 0));
}

// A holder killed outright: its lock goes with the process, so the VM is never locked for ever.
TEST(VM_Lock, killed_holder_leaves_the_vm_free)
{
  const std::string uuid = "vm-killed-holder";
  const std::string folder = vm_state_folder(uuid, true);
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls after fork in a threaded program.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, "job-dead\n", 9) != 9)
      ::_exit(1);
    const char c = 'x';
    if (::write(ready[1], &c, 1) != 1)
      ::_exit(1);
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  VM_Lock busy;
  EXPECT_FALSE(busy.acquire(uuid, "job-next", 0));
  EXPECT_EQ(busy.busy_with(), "job-dead");

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  VM_Lock next;
  EXPECT_TRUE(next.acquire(uuid, "job-next", 0));
}

// Something else planted at the VM's lock file: refused by name, and the file a link points at
// is left as it was (a holder would truncate it and write its job id there).
TEST(VM_Lock, only_a_plain_file_of_its_own_is_taken)
{
  const std::string outside = testbed::Scratch_Root_Environment::dir() + "/outside";
  int n = 0;
  for (const testbed::Planted& p : testbed::planted_cases()) {
    SCOPED_TRACE(p.name);
    const std::string uuid = "vm-planted-" + std::to_string(++n);
    ASSERT_FALSE(vm_state_folder(uuid, true).empty());
    const std::string at = lock_file(uuid);
    ASSERT_TRUE(testbed::plant(p.kind, at, outside));
    testbed::Log_Capture log;
    VM_Lock lock;
    EXPECT_FALSE(lock.acquire(uuid, "job-planted", 0));
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(log.contains(LM_ERROR, "'" + at + "': it " + p.reason));
    EXPECT_EQ(testbed::file_bytes(outside), testbed::planted_outside_bytes(p.kind));
  }
}

TEST(VM_Lock, uuid_that_is_no_plain_name_is_refused)
{
  const std::string root = testbed::Scratch_Root_Environment::dir();
  for (const char* bad : {"", ".", "..", "a/b", "../../escape"}) {
    SCOPED_TRACE(bad);
    testbed::Log_Capture log;
    VM_Lock lock;
    EXPECT_FALSE(lock.acquire(bad, "job", 0));
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(vm_state_folder(bad, true), "");
  }
  EXPECT_FALSE(std::filesystem::exists(root + "/escape"));
  EXPECT_FALSE(std::filesystem::exists(root + "/var/opt/varnel/orbane3/agent/fusioncompute/escape"));
}

// The locks of a VM and of the VMs that share its disks: taken in uuid order while waiting (the
// lower ones held while a higher one is waited for, the higher ones not yet), all or none; one
// more taken without waiting, quietly refused while busy.
TEST(VM_Lock_Set, waits_in_uuid_order_and_holds_all_or_none)
{
  testbed::Fake_Clock clock;
  qorv::Scoped_Clock scoped(clock);
  VM_Lock other;
  ASSERT_TRUE(other.acquire("set-b", "job-other", 0));
  std::string seen_a, seen_c;
  clock.on_sleep([&](const ACE_Time_Value&) {
    seen_a = VM_Lock::holder("set-a");
    seen_c = VM_Lock::holder("set-c");
    other.release();
  });
  VM_Lock_Set set;
  ASSERT_TRUE(set.acquire({"set-c", "set-b", "set-a"}, "job-set", 600));
  EXPECT_EQ(seen_a, "job-set") << "a lower uuid is taken before the wait";
  EXPECT_EQ(seen_c, "") << "a higher uuid is taken after the wait";
  for (const char* uuid : {"set-a", "set-b", "set-c"}) {
    EXPECT_TRUE(set.holds(uuid));
    EXPECT_EQ(VM_Lock::holder(uuid), "job-set");
  }
  set.release();

  // Busy for the whole budget: nothing stays held, and the busy VM and its job are named.
  ASSERT_TRUE(other.acquire("set-b", "job-other", 0));
  clock.on_sleep([](const ACE_Time_Value&) {});
  EXPECT_FALSE(set.acquire({"set-a", "set-b"}, "job-set", 20));
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.busy_vm(), "set-b");
  EXPECT_EQ(set.busy_with(), "job-other");
  VM_Lock a;
  EXPECT_TRUE(a.acquire("set-a", "job-a", 0)) << "a lock of a failed set stayed held";
  a.release();

  // Without waiting: a busy VM is no error of the set's, and what it holds stays.
  ASSERT_TRUE(set.acquire({"set-a"}, "job-set", 0));
  testbed::Log_Capture log;
  EXPECT_FALSE(set.try_add("set-b", "job-set"));
  EXPECT_EQ(set.busy_with(), "job-other");
  EXPECT_FALSE(log.contains(LM_ERROR, "busy"));
  EXPECT_TRUE(set.holds("set-a"));
  EXPECT_TRUE(set.try_add("set-c", "job-set"));
  EXPECT_TRUE(set.try_add("set-a", "job-set")) << "one held already";
}

} // namespace
