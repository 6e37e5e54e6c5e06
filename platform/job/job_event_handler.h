#pragma once
// A job's event handler: start, success, cancel, failure and per-VM progress. Each event is
// printed as one line through the ACE log (LM_INFO) and kept by the job; the final events also
// set the job's final state (completed, canceled, error).
#include "platform/job/job.h"
#include "platform/job/vm_job_progress.h"

#include <string>
#include <vector>

class Job_Event_Handler {
public:
  explicit Job_Event_Handler(Job& job) : job_(job) {}

  int handle_start_job();
  int handle_success();
  int handle_canceled();
  // `format` (printf-style) may be null: no text.
  int handle_failure(int code, const char* format, ...);
  // Reports every VM's progress; -1 for a failure.
  int handle_vm_progress(const std::vector<VM_Job_Progress>& progresses, Job_State state,
                         bool is_final);

private:
  int emit_(Job_Event_Kind kind, int code, const std::string& what);
  Job& job_;
};
