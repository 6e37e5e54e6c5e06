#pragma once
// A job of no kind of its own and a backup executor whose collected VMs a test reads: what the
// tests of the backup job's VM collection drive.
#include "backup/fusioncompute/agent/job/backup_executor.h"
#include "backup/json_spirit/json_extract.h"
#include "platform/jsonrpc/global_json_rpc.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <cstdint>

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

// Answers the host's "fusioncompute.query" with the simulator's account on 127.0.0.1:port over
// plain HTTP (user admin); with `instance`, only a query for that instance uuid.
inline void register_vrm_account(std::uint16_t port, const std::string& instance = std::string())
{
  const std::string stored = testbed::stored_vrm_password("Admin@123");
  register_global_json_rpc(
      "fusioncompute.query",
      [stored, port, instance](const json_spirit::Value& params, json_spirit::Value& result) {
        if (!instance.empty() &&
            (params.type() != json_spirit::obj_type ||
             json_spirit::object_get_or_default(params.get_obj(), "uuid", "") != instance))
          return false;
        json_spirit::Object o;
        o["host"] = json_spirit::Value("127.0.0.1");
        o["port"] = json_spirit::Value(static_cast<int>(port));
        o["ssl"] = json_spirit::Value(false);
        o["username"] = json_spirit::Value("admin");
        o["password"] = json_spirit::Value(stored);
        result = json_spirit::Value(o);
        return true;
      });
}

} // namespace job_test
