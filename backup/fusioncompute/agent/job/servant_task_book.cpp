/*
 * Keeps a mutex-guarded map from each task id to its VM key and a success flag, so that concurrent
 * result handlers can look up and mark tasks.
 */
#include "backup/fusioncompute/agent/job/servant_task_book.h"

namespace fusioncompute {

void Servant_Task_Book::add(int task_id, const std::string& vm_key)
{
  std::lock_guard<std::mutex> guard(lock_);
  // Adding an id again replaces its entry and clears its success flag.
  tasks_[task_id] = Entry{vm_key, false};
}

bool Servant_Task_Book::find(const JSON_RPC_Object& resp, int& task_id, std::string& vm_key) const
{
  if (resp.id.type() != json_spirit::int_type)
    return false;
  const std::int64_t id = resp.id.get_int64();
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = tasks_.find(static_cast<int>(id));
  // The id is looked up as an int, but an id outside the int range is refused. Example: 4294967301
  // would convert to 5 and must not match task 5.
  if (id != static_cast<int>(id) || it == tasks_.end())
    return false;
  task_id = it->first;
  vm_key = it->second.vm_key;
  return true;
}

bool Servant_Task_Book::mark_succeeded(int task_id)
{
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = tasks_.find(task_id);
  // The test and the set happen under one lock, so when two handlers credit the same task, only
  // one of them gets true.
  if (it == tasks_.end() || it->second.succeeded)
    return false;
  it->second.succeeded = true;
  return true;
}

bool Servant_Task_Book::succeeded(int task_id) const
{
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = tasks_.find(task_id);
  return it != tasks_.end() && it->second.succeeded;
}

std::size_t Servant_Task_Book::size() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return tasks_.size();
}

} // namespace fusioncompute
