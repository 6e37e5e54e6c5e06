// The platform job's own promises: events and their lines, final states, alerts, start refusals.
#include "platform/job/job_event_handler.h"
#include "platform/job/write_job_alert.h"
#include "platform/json/json_parser.h"
#include "testbed/fixtures/log_capture.h"

#include <ace/Log_Record.h>
#include <ace/OS_NS_sys_time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks the platform Job and its Job_Event_Handler without running a job thread: Bare_Job only
// inherits Job's constructors, so the test drives events, alerts and log lines by hand. The
// handler turns start, VM progress, failure, cancel and success into one event line each, prefixed
// "Job <name>(<id>)", logs it, and final events set the job's state, outcome and activity code and
// message. write_job_alert records an alert on the job and logs it with secrets masked. When a
// failure carries no text, the message is built from the first alert, else the first error line
// logged under the job, else the first failed VM.
Job_Definition_var make_definition(const std::string& id)
{
  auto def = std::make_shared<Job_Definition>();
  def->id(id);
  def->name("daily");
  def->type(JOB_DEFINITION_BACKUP);
  return def;
}

// A job whose thread the test plays itself.
class Bare_Job : public Job {
public:
  using Job::Job;
  static ACE_Intrusive_Auto_Ptr<Job> make(const std::string& id)
  {
    // The pointer is given false so it adopts the new job's initial reference instead of adding
    // another.
    return ACE_Intrusive_Auto_Ptr<Job>(new Bare_Job(make_definition(id)), false);
  }
};

TEST(Job_Events, EachEventIsOneLineAndFinalEventsSetTheState)
{
  ACE_Intrusive_Auto_Ptr<Job> job = Bare_Job::make("events");
  testbed::Log_Capture log;
  Job_Event_Handler h(*job);
  h.handle_start_job();
  VM_Job_Progress p;
  p.uuid = "u-1";
  p.name = "web";
  p.state = VM_Job_Progress::STATE_RUNNING;
  p.total_bytes = 200;
  p.processed_bytes = 50;
  p.virtual_disk_count = 2;
  // total_bytes 200 and processed_bytes 50 appear as "50/200 bytes"; virtual_disk_count 2 with
  // none counted as done prints "0/2 disks".
  EXPECT_EQ(h.handle_vm_progress({p}, JOB_STATE_RUNNING, false), 0);
  // The text is a printf-style format filled by the arguments, so "disk d0 failed after 3 tries"
  // becomes both the event's tail and the activity message.
  h.handle_failure(-1, "disk %s failed after %d tries", "d0", 3);
  const std::vector<Job_Event_Record> events = job->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].text, "Job daily(events) started.");
  EXPECT_EQ(events[1].text,
            "Job daily(events) progress (running): VM web(u-1) running 50/200 bytes, 0/2 disks");
  EXPECT_EQ(events[2].text, "Job daily(events) failed, code -1: disk d0 failed after 3 tries");
  // Each event is also logged once, giving three lines that begin with the job's name and id.
  EXPECT_EQ(log.count("Job daily(events) "), 3u);
  EXPECT_EQ(job->state(), JOB_STATE_ERROR);
  EXPECT_EQ(job->outcome(), JOB_OUTCOME_FAILED);
  EXPECT_EQ(job->activity().code, -1);
  EXPECT_EQ(job->activity_message(), "disk d0 failed after 3 tries");

  // A null text ends the line with "." instead of ": text".
  h.handle_failure(-1, nullptr);
  EXPECT_EQ(job->events().back().text, "Job daily(events) failed, code -1.");
  h.handle_canceled();
  EXPECT_EQ(job->state(), JOB_STATE_CANCELED);
  EXPECT_EQ(job->outcome(), JOB_OUTCOME_CANCELED);
  // Each final event overwrites the state and outcome, so the last one called decides them.
  h.handle_success();
  EXPECT_EQ(job->state(), JOB_STATE_COMPLETED);
  EXPECT_EQ(job->outcome(), JOB_OUTCOME_SUCCEEDED);
}

TEST(Job_Events, AlertsAreKeptOnTheJob)
{
  ACE_Intrusive_Auto_Ptr<Job> job = Bare_Job::make("alerts");
  testbed::Log_Capture log;
  json_spirit::Array params;
  params.push_back("vm-1");
  EXPECT_TRUE(write_job_alert(job.get(), 9, 9, 0, params, 1));
  // With no job the call returns false but still logs the alert, which is why the masked token
  // below is counted twice.
  EXPECT_FALSE(write_job_alert(nullptr, 7, 2, 0, json_spirit::Value(), 1));
  const std::vector<Job_Alert> alerts = job->alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].level, 9);
  EXPECT_EQ(alerts[0].code, 9);
  EXPECT_EQ(alerts[0].params, json_spirit::Value(params));
  EXPECT_TRUE(log.contains(LM_WARNING, "alert: level 9, code 9, flags 0, params [\"vm-1\"]"));

  // Parameters are printed with their secrets masked, and kept as they came.
  json_spirit::Object secret;
  secret["reply"] = json_spirit::Object{{"token", json_spirit::Value("tk-alert")},
                                        {"cacert", json_spirit::Value("-----BEGIN CERTIFICATE-----")}};
  EXPECT_TRUE(write_job_alert(job.get(), 7, 3, 0, secret, 1));
  EXPECT_FALSE(write_job_alert(nullptr, 7, 3, 0, secret, 1));
  EXPECT_FALSE(log.contains("tk-alert"));
  EXPECT_FALSE(log.contains("BEGIN CERTIFICATE"));
  EXPECT_EQ(log.count("\"token\":\"******\""), 2u);
  // The job keeps the parameters unmasked; only the logged copy hides token and cacert.
  EXPECT_EQ(job->alerts().back().params, json_spirit::Value(secret));
}

TEST(Job_Events, StartIsRefusedWithoutAThreadOrAnActivity)
{
  testbed::Log_Capture log;
  // The platform's own start_i starts nothing: the start fails and is reported at once.
  ACE_Intrusive_Auto_Ptr<Job> job = Bare_Job::make("no-thread");
  EXPECT_EQ(job->start(), -1);
  EXPECT_FALSE(job->running());
  EXPECT_EQ(job->outcome(), JOB_OUTCOME_FAILED);
  EXPECT_EQ(job->state(), JOB_STATE_ERROR);

  // An id with a path separator gets no activity mapping when the job is made, and start refuses a
  // job without one.
  ACE_Intrusive_Auto_Ptr<Job> unmapped = Bare_Job::make("../outside");
  EXPECT_FALSE(unmapped->activity_mapped());
  EXPECT_EQ(unmapped->start(), -1);
  EXPECT_EQ(unmapped->outcome(), JOB_OUTCOME_FAILED);

  // No room on the state disk for a new job's activity: the job fails, saying why.
  struct Unset {
    // The destructor clears FC_TEST_STATE_FAULT even when an ASSERT returns early, so it does not
    // reach the jobs made by later tests.
    ~Unset() { ::unsetenv("FC_TEST_STATE_FAULT"); }
  } unset;
  // The variable is set before the job is made, since the activity is mapped at construction, as
  // activity_mapped() shows right after.
  ASSERT_EQ(::setenv("FC_TEST_STATE_FAULT", "allocate=ENOSPC,count=0", 1), 0);
  ACE_Intrusive_Auto_Ptr<Job> full = Bare_Job::make("no-room");
  EXPECT_FALSE(full->activity_mapped());
  EXPECT_EQ(full->start(), -1);
  EXPECT_EQ(full->outcome(), JOB_OUTCOME_FAILED);
  EXPECT_EQ(full->state(), JOB_STATE_ERROR);
  EXPECT_NE(full->activity_message().find(std::strerror(ENOSPC)), std::string::npos)
      << full->activity_message();
  ASSERT_FALSE(full->events().empty());
  EXPECT_EQ(full->events().back().kind, JOB_EVENT_FAILURE);
  // The failure event's text is the activity message itself, which includes the errno text for
  // ENOSPC.
  EXPECT_EQ(full->events().back().text, full->activity_message());
}

} // namespace

namespace {

// Parses the JSON of an alert's parameters; a text that does not parse fails the calling test.
json_spirit::Value param_of(const char* json)
{
  json_spirit::Value v;
  EXPECT_TRUE(json_spirit::read(json, v)) << json;
  return v;
}

} // namespace

// A failure without a text of its own is named by the first alert and its VM, else by the first
// VM that failed; the summary and the event line say the same.
TEST(Job_Events, AFailureWithoutTextNamesTheFirstAlertAndItsVm)
{
  struct Case {
    const char* what;
    std::vector<std::pair<int, const char*>> alerts;  // code, params as JSON
    int failed_vm;                                     // index of a failed VM, -1: none
    const char* first_error;                           // an error line of a servant, or ""
    const char* message;
  };
  // Precedence traced by the cases: an alert beats an error line and a failed VM, and an error
  // line beats a failed VM. The VM is taken from the alert's list, string or object "name"; an
  // alert with only a code takes the error line as its reason, and an unknown code prints as
  // "Alert code 77".
  const Case cases[] = {
      {"no alert, no failed VM", {}, -1, "", "The job failed."},
      {"a failed VM", {}, 1, "", "The job failed: VM db failed."},
      {"alert naming its VM in a list",
       {{9, R"(["web-1"])"}, {12, R"(["db"])"}},
       1,
       "",
       "The job failed: The VM's tools are not running (VM web-1)."},
      {"alert naming its VM as a string", {{1, R"("db")"}}, -1, "",
       "The job failed: Failed to create a snapshot of the VM (VM db)."},
      {"alert without a VM", {{2, "null"}}, 1, "", "The job failed: Failed to log in to VRM."},
      {"alert of an unknown code", {{77, "{}"}}, -1, "", "The job failed: Alert code 77."},
      {"alert with VM and reason in a list",
       {{13, R"(["db", "Failed to read disk d0: Connection reset by peer"])"}}, 1, "",
       "The job failed: Failed to back up the VM (VM db): Failed to read disk d0: Connection "
       "reset by peer."},
      {"alert with VM and reason in an object",
       {{7, R"({"name": "db-new", "reason": "no backup set of VM u-1 in pool p-2."})"}}, -1, "",
       "The job failed: Failed to read the VM's backup sets from the catalog (VM db-new): no "
       "backup set of VM u-1 in pool p-2."},
      {"alert with a reason and no VM", {{14, R"(["", "the servant ended by signal 9"])"}}, -1,
       "", "The job failed: Failed to restore the VM: the servant ended by signal 9."},
      {"an error line and no alert", {}, -1, "The storage pool p-9 is not in the host settings",
       "The job failed: The storage pool p-9 is not in the host settings."},
      {"an error line names more than a failed VM", {}, 1, "Failed to open the run record.",
       "The job failed: Failed to open the run record."},
      {"an alert names more than an error line", {{3, R"(["vm-x"])"}}, 1, "Failed to query vm.",
       "The job failed: Failed to load the VM from VRM (VM vm-x)."},
      {"an alert of its code alone takes the error line as its reason", {{3, "null"}}, -1,
       "Failed to query vm: /service/sites/S/vms/i-9",
       "The job failed: Failed to load the VM from VRM: Failed to query vm: "
       "/service/sites/S/vms/i-9."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ACE_Intrusive_Auto_Ptr<Job> job = Bare_Job::make("why-" + std::to_string(++n));
    testbed::Log_Capture log;
    for (const auto& a : c.alerts)
      ASSERT_TRUE(write_job_alert(job.get(), 7, a.first, 0, param_of(a.second), 1));
    // The error line reaches the job through its log callback, as a servant's line would.
    if (*c.first_error != '\0') {
      ACE_Log_Record record(LM_ERROR, ACE_OS::gettimeofday(), 0);
      record.msg_data(c.first_error);
      job->log_msg_callback()->log(record);
    }
    std::vector<VM_Job_Progress> vms(2);
    vms[0].uuid = "u-0";
    vms[0].name = "web-1";
    vms[0].state = VM_Job_Progress::STATE_COMPLETED;
    vms[1].uuid = "u-1";
    vms[1].name = "db";
    // VM web-1 always completes; db fails only in the cases with failed_vm 1.
    vms[1].state = c.failed_vm == 1 ? VM_Job_Progress::STATE_FAILED
                                    : VM_Job_Progress::STATE_COMPLETED;
    Job_Event_Handler h(*job);
    h.handle_vm_progress(vms, JOB_STATE_RUNNING, true);
    h.handle_failure(-1, nullptr);
    EXPECT_EQ(job->activity_message(), c.message);
    const std::string line = job->events().back().text;
    const std::string head = "Job daily(why-" + std::to_string(n) + ") failed, code -1";
    // The event line repeats the message after ": ", except that the bare "The job failed." gives
    // "failed, code -1." as with a null text.
    const std::string tail = std::string(c.message) == "The job failed." ? "." : std::string(": ") + c.message;
    EXPECT_EQ(line, head + tail);
  }
}

// A job that gives up before raising an alert is named by the first error logged under it: by
// its own thread while it runs, or by a servant or script through its log callback. Warnings,
// later errors and the lines of a record's trace do not count.
TEST(Job_Events, AFailureWithoutAlertNamesTheFirstErrorLoggedUnderTheJob)
{
  testbed::Log_Capture log;
  {
    ACE_Intrusive_Auto_Ptr<Job> job = Bare_Job::make("first-error");
    ACE_ERROR((LM_ERROR, "Logged before the run.\n"));
    // set_job_thread ties this thread's log to the job, so the error logged above is not counted
    // and only those below are.
    job->set_job_thread();
    ACE_ERROR((LM_WARNING, "The backup option \"channels\" is 0; using 1 instead.\n"));
    // Only the first line of a multi-line record counts, and the later error below does not
    // replace it.
    ACE_ERROR((LM_ERROR, "The storage pool p-9 of job first-error is not in the host "
               "settings.\nsecond line\n"));
    ACE_ERROR((LM_ERROR, "Failed to resolve options from backup job.\n"));
    Job_Event_Handler h(*job);
    h.handle_failure(-1, nullptr);
    const std::string why =
        "The job failed: The storage pool p-9 of job first-error is not in the host settings.";
    EXPECT_EQ(job->activity_message(), why);
    EXPECT_EQ(job->events().back().text, "Job daily(first-error) failed, code -1: " + why);
    // After complete the thread's log no longer feeds the job, so the next error leaves
    // first_error_line as it was.
    job->complete();
    // The thread's log is its own again: the job keeps nothing after its run.
    ACE_ERROR((LM_ERROR, "Logged after the run.\n"));
    EXPECT_EQ(job->first_error_line(),
              "The storage pool p-9 of job first-error is not in the host settings.");
  }
  ACE_ERROR((LM_ERROR, "Logged once the job is gone.\n"));  // must not reach a freed callback
  EXPECT_TRUE(log.contains("Logged once the job is gone."));

  // A servant's lines come through the log callback with their own priority.
  ACE_Intrusive_Auto_Ptr<Job> job = Bare_Job::make("servant-error");
  const struct {
    ACE_Log_Priority priority;
    const char* text;
  } lines[] = {
      {LM_INFO, "Start to back up VM db."},
      {LM_WARNING, "Failed to get valid time of token."},
      {LM_ERROR, "Failed to reach VRM at 10.0.0.1:7443 (GET /service/sites): Connection refused."},
      {LM_EMERGENCY, "Unexpected error in a.cpp:1, p is NULL:"},
  };
  for (const auto& l : lines) {
    ACE_Log_Record record(l.priority, ACE_OS::gettimeofday(), 0);
    record.msg_data(l.text);
    job->log_msg_callback()->log(record);
  }
  // The warning before the error is skipped and the LM_EMERGENCY line after it does not replace
  // it, while log_lines keeps all four lines whatever their priority.
  EXPECT_EQ(job->first_error_line(),
            "Failed to reach VRM at 10.0.0.1:7443 (GET /service/sites): Connection refused.");
  EXPECT_EQ(job->log_lines().size(), 4u);
}
