#pragma once
// One backup or restore per VM at a time, across processes and jobs: an exclusive flock on
// "<state>/fusioncompute/vms/<vm uuid>/lock" held for the VM's whole run. The kernel drops it
// when its process dies, so a killed servant never leaves the VM locked. The holder writes its
// job id into the file, so that a job that finds the VM busy can name the job it waits for.
#include <ctime>
#include <functional>
#include <string>

#include <sys/types.h>

class State_Folder;

namespace fusioncompute {

// The path of the VM's own folder in the agent's state folder ("" for a uuid that is no plain
// name). With `create` it is made, and "" (logged) when a folder on the way is a symbolic link
// or no folder.
std::string vm_state_folder(const std::string& vm_uuid, bool create);
// Opens the VM's folder, no link followed on the way (made with `create`). False, logged
// unless the folder is merely missing without `create` (errno ENOENT).
bool open_vm_state_folder(const std::string& vm_uuid, bool create, State_Folder& folder);

// The process that holds an flock on the file open at `fd` (0 when none, or it cannot be told),
// from the kernel's list of locks: asking never takes or disturbs a lock.
pid_t flock_holder(int fd);

class VM_Lock {
public:
  VM_Lock() = default;
  ~VM_Lock() { release(); }
  VM_Lock(const VM_Lock&) = delete;
  VM_Lock& operator=(const VM_Lock&) = delete;

  // Takes the VM's lock for job `job_id`, waiting up to `timeout` seconds (pauses through the
  // process's clock) while another job holds it; stops early when `cancelled` answers true
  // (canceled() then tells it, and the log says so instead of calling the VM busy).
  // False with a log line that names the holding job ("VM is busy with job X"), or on a bad
  // uuid, a file that cannot be made, or something else than a plain file of its own at the
  // lock's name (a link, a FIFO), which is refused. Lines name the VM "NAME(UUID)" when its
  // name is given.
  bool acquire(const std::string& vm_uuid, const std::string& job_id, time_t timeout,
               const std::function<bool()>& cancelled = {}, const std::string& vm_name = {});
  // Takes the lock only when it is free now; a busy VM is no error here (busy_with() names
  // the job), the caller decides.
  bool try_acquire(const std::string& vm_uuid, const std::string& job_id,
                   const std::string& vm_name = {});
  void release();
  bool held() const { return fd_ >= 0; }
  // The job the last failed acquire found holding the lock ("" when unknown).
  const std::string& busy_with() const { return busy_with_; }
  // The last acquire stopped waiting because `cancelled` answered true.
  bool canceled() const { return canceled_; }
  // The job that holds the VM's lock now ("" when none does or it cannot be told), and the
  // process that holds it (0 when unknown). Looks without locking, so no acquire is disturbed.
  static std::string holder(const std::string& vm_uuid, pid_t* pid = nullptr);

private:
  bool acquire_i(const std::string& vm_uuid, const std::string& vm_name,
                 const std::string& job_id, time_t timeout,
                 const std::function<bool()>& cancelled, bool wait);

  int fd_ = -1;
  bool canceled_ = false;
  std::string busy_with_;
};

} // namespace fusioncompute
