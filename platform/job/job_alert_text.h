#pragma once
// Words for a job's alerts, for the person who reads a failed job's summary: what failed and
// the VM the alert concerns, taken from its parameters (a name, or a list or object naming one).
#include "platform/job/job_result.h"
#include "platform/job/vm_job_progress.h"

#include <string>
#include <vector>

// "Failed to stop the VM."; "Alert code N." for a code without words.
std::string job_alert_text(const Job_Alert& alert);
// The VM an alert's parameters name; empty when they name none.
std::string job_alert_vm(const Job_Alert& alert);

// Why a job failed, for its summary: "The job failed: <the first alert's text> (VM <name>)",
// else the first VM that the last progress report shows failed, else "The job failed."
std::string job_failure_summary(const std::vector<Job_Alert>& alerts,
                                const std::vector<VM_Job_Progress>& vms);
