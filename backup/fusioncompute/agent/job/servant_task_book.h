#pragma once
// Which VM each servant task of a job runs. A servant's answer carries the id of the task it
// answers (the scheduler's request id); the job credits the VM of that task, never a VM the
// answer merely names, and credits each task once however often its answer repeats.
//
// add() runs on the job thread before the scheduler is activated; the other calls on the
// scheduler's threads, several at a time.
#include "platform/jsonrpc/json_rpc_object.h"

#include <cstdint>

#include <map>
#include <mutex>
#include <string>

namespace fusioncompute {

class Servant_Task_Book {
public:
  // The task `task_id` runs the VM whose history is kept under `vm_key`.
  void add(int task_id, const std::string& vm_key);

  // The task the response answers and its VM; false when the response names no task of the job.
  bool find(const JSON_RPC_Object& resp, int& task_id, std::string& vm_key) const;

  // Records the task's success; false when it was recorded before.
  bool mark_succeeded(int task_id);

  // Whether the task's success was recorded.
  bool succeeded(int task_id) const;

  std::size_t size() const;

private:
  struct Entry {
    std::string vm_key;
    bool succeeded = false;
  };
  mutable std::mutex lock_;  // guards tasks_
  std::map<int, Entry> tasks_;
};

} // namespace fusioncompute
