// Waiting for VRM tasks against the simulator: the states a task reports, the pauses between
// polls (seen on an injected clock, nothing sleeps), cancellation and unreadable answers.
#include "tests/vrm/vrm_fixture.h"

#include "platform/runtime/clock.h"
#include "testbed/fixtures/fake_clock.h"
#include "testbed/fixtures/log_capture.h"

namespace vrm_test {
namespace {

using fusioncompute::Task_Status;
using fusioncompute::Vrm;

// Fixture whose helper starts vm1 with a scripted task, so each test decides the statuses its
// polls see.
class Task_Test : public Vrm_Test {
protected:
  // Starts the VM with a task that reports `states` on successive polls.
  static fusioncompute::Start_VM_Task started(Vrm& vrm, const std::string& states)
  {
    // The states text is spliced into the fault JSON as given, so it must be a valid JSON array.
    fault(R"({"action": "task", "method": "POST", "path": "/action/start$", "states": )" + states + "}");
    fusioncompute::Start_VM_Task task;
    EXPECT_TRUE(vrm.start_vm(VM_URI, task));
    EXPECT_FALSE(task.uri.empty());
    return task;
  }

  // Counts GET requests to tasks in the simulator's log; callers clear the log first so that only
  // the wait's polls count.
  static size_t task_polls() { return requests("GET", "/tasks/").size(); }
};

TEST_F(Task_Test, states_pauses_and_outcomes)
{
  struct Row {
    const char* states;
    time_t timeout;
    bool done;
    std::vector<long> pauses;
    ACE_Log_Priority priority;
    const char* text;  // a line the wait logs (empty: none checked)
  };
  // Once the list runs out, the last state keeps answering. With a 300 s budget the pauses 1, 2,
  // 4, 8, 16, 32, 60, 60, 60 add to 243, and one more 60 would reach 303, so the wait stops after
  // 10 polls. With 10 s, the pauses 1 + 2 + 4 add to 7, and a pause of 8 would reach 15.
  const Row rows[] = {
      {R"(["success"])", 60, true, {}, LM_INFO, ""},
      {R"(["ready"])", 60, true, {}, LM_INFO, ""},
      {R"(["running", "running", "success"])", 60, true, {1, 2}, LM_INFO,
       "], type[startvm], status[running], progress[50.000000], times[1]. Will retry to query task's status.\n"},
      {R"(["running", "FAILED"])", 60, false, {1}, LM_ERROR,
       "], type[startvm], status[FAILED], progress[50.000000], reason: 10300999, reason_des: injected task failure.\n"},
      {R"(["CANCELLING"])", 60, false, {}, LM_ERROR,
       "], type[startvm], status[CANCELLING], progress[50.000000].\n"},
      // Status names are exact: a lower-case "failed" is a state still running.
      {R"(["failed"])", 10, false, {1, 2, 4}, LM_INFO, "status[failed], progress[50.000000], times[3]."},
      // Pauses double up to 60 s; the wait ends before a pause that would pass the budget.
      {R"(["running"])", 300, false, {1, 2, 4, 8, 16, 32, 60, 60, 60}, LM_INFO, "times[9]."},
      // Whatever the budget, the task is asked once.
      {R"(["running"])", 0, false, {}, LM_INFO, "times[0]."},
  };
  auto vrm = session();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.states) + " within " + std::to_string(row.timeout) + " s");
    fusioncompute::Start_VM_Task task = started(*vrm, row.states);
    ASSERT_TRUE(sim().clear_log());
    // The fake clock is installed per row so that sleep_seconds records only this wait's pauses
    // and nothing really sleeps.
    testbed::Fake_Clock clock;
    qorv::Scoped_Clock use(clock);
    testbed::Log_Capture cap;
    EXPECT_EQ(vrm->wait_task(task, Vrm::Cancel_Callback(), row.timeout), row.done);
    EXPECT_EQ(task.success, row.done);
    EXPECT_EQ(clock.sleep_seconds(), row.pauses);
    // One poll comes before the first pause and one after each pause, so the test expects one more
    // poll than pauses.
    EXPECT_EQ(task_polls(), row.pauses.size() + 1);
    if (*row.text != '\0') {
      EXPECT_TRUE(cap.contains(row.priority, row.text));
    }
    // Error lines must also carry the task's URI in brackets before its type.
    if (*row.text != '\0' && row.priority == LM_ERROR) {
      EXPECT_TRUE(cap.contains(LM_ERROR, "[" + task.uri + "], type[startvm]"));
    }
  }
}

// The cancel callback runs before each poll; asking to cancel on its third call leaves two polls,
// with pauses of 1 and 2 between them.
TEST_F(Task_Test, cancel_test_runs_before_each_poll)
{
  auto vrm = session();
  fusioncompute::Start_VM_Task task = started(*vrm, R"(["running"])");
  ASSERT_TRUE(sim().clear_log());
  testbed::Fake_Clock clock;
  qorv::Scoped_Clock use(clock);
  testbed::Log_Capture cap;
  int calls = 0;
  EXPECT_FALSE(vrm->wait_task(task, [&calls] { return ++calls == 3; }, 3600));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(task_polls(), 2u);
  EXPECT_EQ(clock.sleep_seconds(), (std::vector<long>{1, 2}));
  EXPECT_TRUE(cap.contains(LM_ERROR, "Task canceled.\n"));

  ASSERT_TRUE(sim().clear_log());
  // A callback that cancels at once ends the wait before any poll.
  EXPECT_FALSE(vrm->wait_task(task, [] { return true; }, 3600));
  EXPECT_EQ(task_polls(), 0u);
}

// A poll without a status, a refused poll and a missing task URI each end the wait at once; a
// missing progress is read as 0 and the wait goes on.
TEST_F(Task_Test, unreadable_or_refused_polls_end_the_wait)
{
  auto vrm = session();
  testbed::Fake_Clock clock;
  qorv::Scoped_Clock use(clock);

  {
    SCOPED_TRACE("no progress: read as 0");
    fusioncompute::Start_VM_Task task = started(*vrm, R"(["running", "success"])");
    fault(R"({"action": "modify", "method": "GET", "path": "/tasks/", "remove_keys": ["progress"]})");
    testbed::Log_Capture cap;
    EXPECT_TRUE(vrm->wait_task(task, Vrm::Cancel_Callback(), 60));
    EXPECT_TRUE(cap.contains(LM_INFO, "status[running], progress[0.000000], times[0]."));
  }
  {
    SCOPED_TRACE("no status");
    fusioncompute::Start_VM_Task task = started(*vrm, R"(["running", "success"])");
    fault(R"({"action": "modify", "method": "GET", "path": "/tasks/", "remove_keys": ["status"]})");
    testbed::Log_Capture cap;
    EXPECT_FALSE(vrm->wait_task(task, Vrm::Cancel_Callback(), 60));
    EXPECT_FALSE(task.success);
    EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to parse task's status: "));
  }
  {
    SCOPED_TRACE("refused poll");
    fusioncompute::Start_VM_Task task = started(*vrm, R"(["running", "success"])");
    fault(R"({"action": "error", "method": "GET", "path": "/tasks/", "http_status": 404, "error_code": "10000004"})");
    testbed::Log_Capture cap;
    EXPECT_FALSE(vrm->wait_task(task, Vrm::Cancel_Callback(), 60));
    EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to query status of task.\n"));
  }
  {
    SCOPED_TRACE("no task URI");
    fusioncompute::Start_VM_Task task;
    testbed::Log_Capture cap;
    ASSERT_TRUE(sim().clear_log());
    EXPECT_FALSE(vrm->wait_task(task, Vrm::Cancel_Callback(), 60));
    EXPECT_TRUE(cap.contains(LM_EMERGENCY, "uri is NULL or \"\":"));
    EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to query status of task.\n"));
    EXPECT_TRUE(log().empty());
  }
  EXPECT_TRUE(clock.sleep_seconds().size() == 1);  // only the running poll of the first case
}

// Status parsing is case-sensitive, and an empty or null name gives UNKNOWN; in the other
// direction UNKNOWN has no name and yields null.
TEST_F(Task_Test, status_names_are_exact)
{
  const std::pair<const char*, Task_Status> rows[] = {
      {"success", Task_Status::SUCCESS}, {"ready", Task_Status::READY},
      {"FAILED", Task_Status::FAILED},   {"CANCELLING", Task_Status::CANCELLING},
      {"Success", Task_Status::UNKNOWN}, {"failed", Task_Status::UNKNOWN},
      {"", Task_Status::UNKNOWN},        {nullptr, Task_Status::UNKNOWN},
  };
  for (const auto& row : rows)
    EXPECT_EQ(Vrm::str_to_task_status(row.first), row.second) << (row.first ? row.first : "null");
  EXPECT_STREQ(Vrm::task_status_to_str(Task_Status::CANCELLING), "CANCELLING");
  EXPECT_EQ(Vrm::task_status_to_str(Task_Status::UNKNOWN), nullptr);
}

} // namespace
} // namespace vrm_test
