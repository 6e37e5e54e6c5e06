#pragma once
// Restore jobs that are killed, and what later runs do with what they left: helpers shared by the
// clean-up suites.
#include "restore_fixture.h"

#include <string>

namespace jobs_test {

class Restore_Cleanup_Test : public Restore_Job_Test {
protected:
  // The CNA servers delay every write by `ms` (0: no fault).
  void slow_writes(int ms);
  // Whether VRM was asked for a backup resource on a volume of the VM with that name.
  bool resource_asked_for(const std::string& vm_name);
  void wait_for_no_servant();
  // Runs the restore `definition_path`, kills the agent host once VRM was asked for a backup
  // resource on a volume of the new VM `vm_name` (its restore is writing), and waits until no
  // servant is left. The URI of the half-made VM.
  std::string kill_while_writing(const std::string& definition_path, const std::string& vm_name);

  // Alerts of the summary whose params name `what`.
  static int alerts_naming(const json_spirit::Value& summary, const std::string& what);
  // The job's alerts as one text.
  static std::string alerts_text(const json_spirit::Value& summary);
};

} // namespace jobs_test
