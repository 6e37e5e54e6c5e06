#include "host/core/service_loader.h"

#include <ace/Service_Config.h>
#include <ace/Service_Repository.h>
#include <ace/Service_Types.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Thread_Hook.h>
#include <ace/Thread_Manager.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Records the kernel thread id of every thread started through ACE (the plug-ins' job, task and
// helper threads): a detached one leaves the ACE thread manager's table before it has finished
// exiting, and its thread-local destructors (OpenSSL's per-thread state among them) still run
// after that. The process must not unload or exit under them.
class Started_Threads : public ACE_Thread_Hook {
public:
  ACE_THR_FUNC_RETURN start(ACE_THR_FUNC func, void* arg) override
  {
    {
      std::lock_guard<std::mutex> guard(lock_);
      tids_.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
    }
    return func(arg);
  }

  // Waits, up to `limit`, until every recorded thread has left the process.
  void wait_exited(const ACE_Time_Value& limit)
  {
    for (;;) {
      std::vector<pid_t> live;
      {
        std::lock_guard<std::mutex> guard(lock_);
        std::error_code ec;
        for (const pid_t tid : tids_)
          if (std::filesystem::exists("/proc/self/task/" + std::to_string(tid), ec))
            live.push_back(tid);
        tids_ = live;
      }
      if (live.empty())
        return;
      if (ACE_OS::gettimeofday() >= limit) {
        ACE_DEBUG((LM_WARNING, "%d thread(s) of the plug-ins still exit.\n", int(live.size())));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

private:
  std::mutex lock_;
  std::vector<pid_t> tids_;
};

Started_Threads& started_threads()
{
  static Started_Threads hook;
  return hook;
}

}  // namespace

Service_Loader::~Service_Loader()
{
  close();
}

int Service_Loader::open(const std::string& svc_conf, std::string& error)
{
  if (open_) {
    error = "services are already loaded";
    return -1;
  }
  if (!std::ifstream(svc_conf)) {
    error = "cannot read " + svc_conf + ": " + std::strerror(errno);
    return -1;
  }
  ACE_Thread_Hook::thread_hook(&started_threads());
  std::string program = "agent_host";
  std::string flag = "-f";
  std::string file = svc_conf;
  ACE_TCHAR* argv[] = {&program[0], &flag[0], &file[0], nullptr};
  // -1 only on fatal errors; a positive count when some lines failed to load.
  const int rc = ACE_Service_Config::open(3, argv, ACE_DEFAULT_LOGGER_KEY, true, true, true);
  open_ = true;
  if (rc != 0) {
    error = rc < 0 ? "the service configuration could not be processed"
                   : std::to_string(rc) + " line(s) of " + svc_conf + " failed to load";
    return -1;
  }
  return 0;
}

void Service_Loader::close()
{
  if (!open_)
    return;
  open_ = false;
  // A detached job thread may still be on its way out through the plug-in's code: unloading
  // the code under it would crash. Threads that do not end in time keep the plug-ins loaded.
  const ACE_Time_Value limit = ACE_OS::gettimeofday() + ACE_Time_Value(THREAD_WAIT_SECONDS);
  if (ACE_Thread_Manager::instance()->wait(&limit) != 0) {
    ACE_ERROR((LM_ERROR, "Threads of the plug-ins still run: the plug-ins stay loaded.\n"));
    return;
  }
  started_threads().wait_exited(limit);
  ACE_Service_Config::close();
}

std::vector<std::string> Service_Loader::names() const
{
  std::vector<std::string> out;
  if (!open_)
    return out;
  ACE_Service_Repository_Iterator it(*ACE_Service_Repository::instance(), false);
  for (const ACE_Service_Type* t = nullptr; it.next(t) != 0; it.advance())
    out.emplace_back(t->name());
  return out;
}
