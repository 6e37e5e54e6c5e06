/*
 * Reports a job's lifecycle events. Each handler first updates the job's state or records. emit_
 * then prefixes the text with the job's name and id, logs it at LM_INFO and stores it as an event
 * record with its kind and code. handle_failure formats an optional printf-style text and falls
 * back to a summary built from the job's alerts, VM progress and first error line. Every handler
 * returns emit_'s 0.
 */
#include "platform/job/job_event_handler.h"

#include "platform/job/job_alert_text.h"

#include <ace/Log_Msg.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

// The first vsnprintf works on a copy and only measures, because it consumes its va_list; the
// second writes into n+1 bytes to leave room for the terminator. A failed or empty format gives an
// empty text, and trailing newlines are dropped because emit_ adds its own.
std::string vformat(const char* format, va_list ap)
{
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0)
    return std::string();
  std::vector<char> buf(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, ap);
  std::string text(buf.data(), static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

} // namespace

int Job_Event_Handler::emit_(Job_Event_Kind kind, int code, const std::string& what)
{
  // The job must have a definition here, since it is dereferenced without a check; a line reads
  // like: Job nightly(j7) started.
  const Job_Definition* const def = job_.definition();
  const std::string line = "Job " + def->name() + "(" + def->id() + ") " + what;
  ACE_DEBUG((LM_INFO, "%s\n", line.c_str()));
  job_.record_event({kind, code, line});
  return 0;
}

int Job_Event_Handler::handle_start_job()
{
  return emit_(JOB_EVENT_START, 0, "started.");
}

int Job_Event_Handler::handle_success()
{
  job_.state(JOB_STATE_COMPLETED);
  return emit_(JOB_EVENT_SUCCESS, 0, "succeeded.");
}

int Job_Event_Handler::handle_canceled()
{
  // The cancel is recorded with failure code -1 before the state changes, while the event itself
  // carries code 0.
  job_.record_failure(-1, "The job was canceled.");
  job_.state(JOB_STATE_CANCELED);
  return emit_(JOB_EVENT_CANCELED, 0, "canceled.");
}

int Job_Event_Handler::handle_failure(int code, const char* format, ...)
{
  std::string text;
  if (format != nullptr) {
    va_list ap;
    va_start(ap, format);
    text = vformat(format, ap);
    va_end(ap);
  }
  // Without a text of its own the failure is named by what the person can act on: the first
  // alert, its VM and reason, else the first error logged under the job, else the first VM that
  // failed.
  const std::string summary =
      text.empty()
          ? job_failure_summary(job_.alerts(), job_.vm_progress(), job_.first_error_line())
          : text;
  job_.record_failure(code, summary);
  job_.state(JOB_STATE_ERROR);
  // The generic summary ends the line as "failed, code 5."; any other summary gives "failed, code
  // 5: disk full".
  return emit_(JOB_EVENT_FAILURE, code,
               "failed, code " + std::to_string(code) +
                   (summary == "The job failed." ? "." : ": " + summary));
}

int Job_Event_Handler::handle_vm_progress(const std::vector<VM_Job_Progress>& progresses,
                                          Job_State state, bool is_final)
{
  job_.record_vm_progress(progresses);
  std::string what = std::string(is_final ? "final progress" : "progress") + " (" +
                     job_state_to_string(state) + "):";
  if (progresses.empty())
    what += " no VMs";
  for (std::size_t i = 0; i < progresses.size(); ++i) {
    const VM_Job_Progress& p = progresses[i];
    // 128 bytes hold the longest case: two 20-digit byte counts, two 11-character disk counts and
    // the fixed words.
    char sizes[128];
    std::snprintf(sizes, sizeof sizes, " %llu/%llu bytes, %d/%d disks",
                  static_cast<unsigned long long>(p.processed_bytes),
                  static_cast<unsigned long long>(p.total_bytes),
                  p.processed_virtual_disk_count, p.virtual_disk_count);
    // VMs are joined with "; ", e.g. "final progress (completed): VM a(u1) completed 10/10 bytes,
    // 1/1 disks; VM b(u2) ...".
    what += (i == 0 ? " VM " : "; VM ") + p.name + "(" + p.uuid + ") " +
            vm_state_to_string(p.state) + sizes;
  }
  return emit_(JOB_EVENT_VM_PROGRESS, 0, what);
}
