#pragma once
// A job of no kind of its own and a backup executor whose collected VMs a test reads: what the
// tests of the backup job's VM collection drive.
#include "backup/fusioncompute/agent/job/backup_executor.h"

#include <set>
#include <string>
#include <vector>

namespace job_test {

class Bare_Job : public Job {
public:
  using Job::Job;
};

class Backup_Peer : public fusioncompute::Backup_Executor {
public:
  using Backup_Executor::Backup_Executor;
  bool execute_i(const Job::Action_Options*) override { return false; }
  // "NAME URI" of each collected VM, in the order collected.
  std::vector<std::string> names() const
  {
    std::vector<std::string> out;
    for (const fusioncompute::FusionCompute_VM& vm : vms_)
      out.push_back(vm.name() + " " + vm.uri());
    return out;
  }
  std::set<std::string> uris() const
  {
    std::set<std::string> out;
    for (const fusioncompute::FusionCompute_VM& vm : vms_)
      out.insert(vm.uri());
    return out;
  }
  int skipped() const { return skipped_vm_; }
};

} // namespace job_test
