#pragma once
// Words for a job's alerts, for the person who reads a failed job's summary: what failed, the VM
// the alert concerns and why, taken from its parameters: a name, a list [name, reason] or an
// object {"name", "reason"}.
#include "platform/job/job_result.h"
#include "platform/job/vm_job_progress.h"

#include <string>
#include <vector>

// "Failed to stop the VM."; "Alert code N." for a code without words.
std::string job_alert_text(const Job_Alert& alert);
// The VM an alert's parameters name; empty when they name none.
std::string job_alert_vm(const Job_Alert& alert);
// Why, as the alert's parameters say (the second string of a list, an object's "reason");
// empty when they do not say.
std::string job_alert_reason(const Job_Alert& alert);

// Why a job failed, for its summary: "The job failed: <the first alert's text> (VM <name>):
// <reason>." (an alert that names neither takes `first_error` as its reason), else "The job
// failed: <first_error>" (the first error line logged under the job), else the first VM that
// the last progress report shows failed, else "The job failed."
std::string job_failure_summary(const std::vector<Job_Alert>& alerts,
                                const std::vector<VM_Job_Progress>& vms,
                                const std::string& first_error = std::string());
